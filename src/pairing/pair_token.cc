#include "pairing/pair_token.h"

#include "crypto/constant_time.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "logging/logging.h"
#include "util/encoding.h"
#include "wire/protocol.h"

namespace korvane {

namespace {

// Why a token ended, as PairToken::setOnEnded hands it on.
constexpr const char* kSpent = "token spent";
constexpr const char* kExpired = "token expired";
constexpr const char* kReplaced = "token replaced";
constexpr const char* kWithdrawn = "token withdrawn";

}  // namespace

const Error errPairingNotActive = Error::sentinel("pairing not active");
const Error errPairingExpired = Error::sentinel("pairing expired");
const Error errInvalidTokenEncoding = Error::sentinel("invalid token encoding");
const Error errUnauthorized = Error::sentinel("unauthorized");

void PairToken::clearLocked() {
  active_ = false;
  token_.wipe();
  id_.clear();
  expiry_ = TimePoint{};
  name_.clear();
}

std::string pairTokenId(ByteView token) {
  const Sha256Digest d = sha256(token);
  return hexEncode(ByteView(d.data(), 4));
}

PairTokenGrant PairToken::startOrRefresh(std::chrono::seconds lifetime) {
  const char* endedWhy = nullptr;
  PairTokenGrant g;
  {
    std::lock_guard lock(tokenMu_);
    const TimePoint t = now();
    if (active_ && !token_.empty() && t.before(expiry_)) {
      g.text = base64UrlRawEncode(token_.view());
      g.id = id_;
      g.expiry = expiry_;
      g.generation = generation_;
      return g;
    }
    g = issueLocked(t, lifetime, endedWhy);
  }
  ended(endedWhy);
  return g;
}

PairTokenGrant PairToken::issue(std::chrono::seconds lifetime, std::string name) {
  const char* endedWhy = nullptr;
  PairTokenGrant g;
  {
    std::lock_guard lock(tokenMu_);
    g = issueLocked(now(), lifetime, endedWhy);
    name_ = std::move(name);
  }
  ended(endedWhy);
  return g;
}

PairTokenGrant PairToken::issueLocked(const TimePoint& t, std::chrono::seconds lifetime,
                                      const char*& endedWhy) {
  if (lifetime <= std::chrono::seconds::zero()) lifetime = kDefaultPairTokenLifetime;
  if (active_ && !token_.empty()) endedWhy = t.after(expiry_) ? kExpired : kReplaced;
  SecretBytes fresh(kPairTokenSize);
  if (auto st = randomBytes(fresh.span()); !st) {
    logFatalf("[fatal] pairing token: {}", st.error().text);
  }
  clearLocked();
  active_ = true;
  token_ = std::move(fresh);
  id_ = pairTokenId(token_.view());
  expiry_ = t.addSeconds(lifetime.count());
  ++generation_;
  logf("[pair] pairing token active id={} expires={}", id_, expiry_.rfc3339());

  PairTokenGrant g;
  g.text = base64UrlRawEncode(token_.view());
  g.id = id_;
  g.expiry = expiry_;
  g.generation = generation_;
  return g;
}

bool PairToken::withdraw(std::uint64_t generation) {
  {
    std::lock_guard lock(tokenMu_);
    if (!active_ || generation != generation_) return false;
    clearLocked();
  }
  ended(kWithdrawn);
  return true;
}

PairTokenState PairToken::state() {
  std::lock_guard lock(tokenMu_);
  const bool on = active_ && !token_.empty();
  return PairTokenState{on, generation_, on ? expiry_ : TimePoint{}};
}

Result<SecretBytes> PairToken::consume(std::string_view presented, PairTokenTag* tag) {
  const char* endedWhy = nullptr;
  auto r = consumeGuarded(presented, tag, endedWhy);
  ended(endedWhy);
  return r;
}

Result<SecretBytes> PairToken::consumeGuarded(std::string_view presented, PairTokenTag* tag,
                                              const char*& endedWhy) {
  std::lock_guard lock(tokenMu_);
  if (!active_ || token_.empty()) return fail(errPairingNotActive);
  if (now().after(expiry_)) {
    clearLocked();
    endedWhy = kExpired;
    return fail(errPairingExpired);
  }
  auto decoded = base64UrlRawDecode(presented);
  if (!decoded) return fail(errInvalidTokenEncoding);
  const SecretBytes given(*decoded);
  sodium_memzero(decoded->data(), decoded->size());

  // The length is public (every token has 16 bytes); the content is compared without an
  // early exit.
  if (given.size() != token_.size() || constantTimeEqualMask(given.view(), token_.view()) != 0xFF) {
    return fail(errUnauthorized);
  }
  SecretBytes out(token_.view());
  if (tag != nullptr) *tag = PairTokenTag{generation_, name_};
  clearLocked();
  endedWhy = kSpent;
  return out;
}

bool PairToken::active() {
  std::lock_guard lock(tokenMu_);
  return active_ && !token_.empty();
}

Result<SecretBytes> PairToken::activeBytes() {
  {
    std::lock_guard lock(tokenMu_);
    if (!active_ || token_.empty()) return fail(errPairingNotActive);
    if (!now().after(expiry_)) return SecretBytes(token_.view());
    clearLocked();
  }
  ended(kExpired);
  return fail(errPairingExpired);
}

Status PairToken::spend(ByteView token, PairTokenTag* tag) {
  const char* endedWhy = nullptr;
  auto st = spendGuarded(token, tag, endedWhy);
  ended(endedWhy);
  return st;
}

Status PairToken::spendGuarded(ByteView token, PairTokenTag* tag, const char*& endedWhy) {
  std::lock_guard lock(tokenMu_);
  // Check and clear under one lock: a second spender finds the state inactive.
  if (!active_ || token_.empty() || token.size() != token_.size() ||
      constantTimeEqualMask(token, token_.view()) != 0xFF) {
    return fail(errPairingNotActive);
  }
  // The hello read the token while it was valid, but the register may come up to a
  // connection's deadline later: a token that has expired meanwhile pairs nothing.
  if (now().after(expiry_)) {
    clearLocked();
    endedWhy = kExpired;
    return fail(errPairingExpired);
  }
  if (tag != nullptr) *tag = PairTokenTag{generation_, name_};
  clearLocked();
  endedWhy = kSpent;
  return {};
}

}  // namespace korvane
