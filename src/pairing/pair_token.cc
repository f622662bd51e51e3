#include "pairing/pair_token.h"

#include <mutex>

#include "crypto/constant_time.h"
#include "crypto/protocol_constants.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "logging/logging.h"
#include "util/encoding.h"

namespace korvane {

const Error errPairingNotActive = Error::sentinel("pairing not active");
const Error errPairingExpired = Error::sentinel("pairing expired");
const Error errInvalidTokenEncoding = Error::sentinel("invalid token encoding");
const Error errUnauthorized = Error::sentinel("unauthorized");

namespace {

struct PairTokenState {
  bool active = false;
  SecretBytes token;  // kPairTokenSize bytes while active
  std::string id;
  TimePoint expiry;  // the zero time when inactive
};

// One token per process. Both operations hold the mutex for their whole run, so of
// several simultaneous correct presentations exactly one gets the bytes.
std::mutex tokenMu;
PairTokenState tokenState;  // guarded by tokenMu

void clearLocked() {
  tokenState.active = false;
  tokenState.token.wipe();
  tokenState.id.clear();
  tokenState.expiry = TimePoint{};
}

}  // namespace

std::string pairTokenId(ByteView token) {
  const Sha256Digest d = sha256(token);
  return hexEncode(ByteView(d.data(), 4));
}

PairTokenGrant startOrRefreshPairToken(std::chrono::seconds lifetime) {
  std::lock_guard lock(tokenMu);
  if (lifetime <= std::chrono::seconds::zero()) lifetime = kDefaultPairTokenLifetime;

  const TimePoint t = now();
  PairTokenGrant g;
  if (tokenState.active && !tokenState.token.empty() && t.before(tokenState.expiry)) {
    g.text = base64UrlRawEncode(tokenState.token.view());
    g.id = tokenState.id;
    g.expiry = tokenState.expiry;
    return g;
  }

  SecretBytes fresh(kPairTokenSize);
  if (auto st = randomBytes(fresh.span()); !st) {
    logFatalf("[fatal] pairing token: {}", st.error().text);
  }
  tokenState.active = true;
  tokenState.token = std::move(fresh);
  tokenState.id = pairTokenId(tokenState.token.view());
  tokenState.expiry = t.addSeconds(lifetime.count());
  logf("[pair] pairing token active id={} expires={}", tokenState.id, tokenState.expiry.rfc3339());

  g.text = base64UrlRawEncode(tokenState.token.view());
  g.id = tokenState.id;
  g.expiry = tokenState.expiry;
  return g;
}

Result<SecretBytes> consumePairToken(std::string_view presented) {
  std::lock_guard lock(tokenMu);
  if (!tokenState.active || tokenState.token.empty()) return fail(errPairingNotActive);
  if (now().after(tokenState.expiry)) {
    clearLocked();
    return fail(errPairingExpired);
  }
  auto decoded = base64UrlRawDecode(presented);
  if (!decoded) return fail(errInvalidTokenEncoding);
  const SecretBytes given(*decoded);
  sodium_memzero(decoded->data(), decoded->size());

  // The length is public (every token has 16 bytes); the content is compared without an
  // early exit.
  if (given.size() != tokenState.token.size() ||
      constantTimeEqualMask(given.view(), tokenState.token.view()) != 0xFF) {
    return fail(errUnauthorized);
  }
  SecretBytes out(tokenState.token.view());
  clearLocked();
  return out;
}

void resetPairTokenForTest() {
  std::lock_guard lock(tokenMu);
  clearLocked();
}

}  // namespace korvane
