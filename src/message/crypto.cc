#include "message/crypto.h"

#include <map>
#include <mutex>
#include <unordered_map>

#include "core/config.h"
#include "crypto/hkdf.h"
#include "crypto/mlkem768.h"
#include "crypto/protocol_constants.h"
#include "message/message_frame.h"
#include "store/crypto.h"
#include "store/keys.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/quote.h"
#include "util/rate_window.h"

namespace korvane {

namespace {

constexpr std::uint8_t kOuterVersion = 3;
constexpr std::uint8_t kOuterMsgType = 1;

// One device's seen nonces: hex → first acceptance (Unix seconds), and the same entries
// ordered by that time, so forgetting old nonces looks only at the oldest ones instead of
// walking the whole set on every message.
struct NonceSet {
  std::unordered_map<std::string, std::int64_t> byNonce;
  std::multimap<std::int64_t, std::string> byTime;

  void forgetOlderThan(std::int64_t cutoff) {
    auto it = byTime.begin();
    for (; it != byTime.end() && it->first < cutoff; ++it) byNonce.erase(it->second);
    byTime.erase(byTime.begin(), it);
  }
  void add(std::string nonce, std::int64_t at) {
    byNonce.emplace(nonce, at);
    byTime.emplace(at, std::move(nonce));
  }
};

// The acceptance state: per device, the nonces seen and the rate window. Created empty
// at start, never saved.
std::mutex replayMu;
std::unordered_map<std::string, NonceSet> seenNonces;
std::unordered_map<std::string, RateWindow> rateWindows;

std::int64_t readBE64(ByteView b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return static_cast<std::int64_t>(v);
}

Error cryptoErr(const CryptoError& e) { return Error(std::string(e.text)); }

}  // namespace

Result<SecretBytes> deriveAEADKey(ByteView staticKey, ByteView sharedSecret) {
  SecretBytes key(aead::kKeySize);
  if (auto st = hkdfSha256Into(staticKey, sharedSecret, asBytes(msgKeyInfoLabel), key.span());
      !st) {
    return fail(wrapf(cryptoErr(st.error()), "hkdf derive AEAD key"));
  }
  return key;
}

Result<OpenedOuter> decryptOuterV3(ByteView frame) {
  const std::size_t len = frame.size();
  if (len < 3) return fail(errorf("frame too short: {}", len));
  if (frame[0] != kOuterVersion) return fail(errorf("unsupported protocol version: {}", frame[0]));
  if (frame[1] != kOuterMsgType) return fail(errorf("unexpected msgType: {}", frame[1]));
  const std::size_t n = frame[2];
  if (n == 0) return fail(errorf("invalid idLen: {}", n));
  if (len < 3 + n) return fail(errorf("frame too short for idLen={}", n));
  std::string deviceId(reinterpret_cast<const char*>(frame.data() + 3), n);

  // The device first: identifiers that are not paired cost no decapsulation.
  if (!devicesRegistryReady()) return fail(Error("crypto not initialized (devices map nil)"));
  auto dev = lookupDevice(deviceId);
  if (!dev) return fail(errorf("unknown deviceID: {}", quote(deviceId)));
  const mlkem768::DecapsulationKey* dk = serverDecapKey();
  if (dk == nullptr) return fail(Error("serverDecapKey is nil"));

  if (len < 5 + n) return fail(Error("frame too short for kemCtLen"));
  const std::size_t kemLen = std::size_t{frame[3 + n]} << 8 | frame[4 + n];
  if (kemLen != mlkem768::kCiphertextSize) {
    return fail(errorf("invalid kemCtLen: got {} expected {}", kemLen, mlkem768::kCiphertextSize));
  }
  const std::size_t adLen = kOuterAdFixed + n;
  if (len < adLen) return fail(Error("frame too short for kemCt"));

  auto ss = dk->decapsulate(frame.subspan(5 + n, mlkem768::kCiphertextSize));
  if (!ss) return fail(wrapf(cryptoErr(ss.error()), "ML-KEM decapsulation failed"));
  SecretBytes shared(ByteView(ss->data(), ss->size()));
  sodium_memzero(ss->data(), ss->size());

  auto key = deriveAEADKey(dev->staticKey->view(), shared.view());
  if (!key) return fail(key.error());
  if (len - adLen < aead::kNonceSize + aead::kTagSize) {
    return fail(Error("frame too short for nonce+ciphertext"));
  }
  OpenedOuter out;
  std::copy_n(frame.data() + adLen, aead::kNonceSize, out.nonce.begin());
  const ByteView sealed = frame.subspan(adLen + aead::kNonceSize);
  out.plaintext = SecretBytes(sealed.size() - aead::kTagSize);
  auto opened = aead::openInto(key->view(), out.nonce, sealed, frame.first(adLen),
                               out.plaintext.span());
  if (!opened) {
    return fail(errorf("AEAD.Open failed for device {}: {}", quote(deviceId), opened.error().text));
  }
  out.deviceId = std::move(deviceId);
  return out;
}

Status validateFreshnessAndRate(const std::string& deviceId, ByteView nonce, std::int64_t ts) {
  const std::int64_t nowSec = unixNow();
  // 128-bit differences: a hostile timestamp near the 64-bit limits must not wrap around.
  if (static_cast<__int128>(ts) > static_cast<__int128>(nowSec) + kMaxMessageFutureSeconds) {
    return fail(errorf("message timestamp is in the future (ts={}, now={})", ts, nowSec));
  }
  if (static_cast<__int128>(nowSec) - ts > kMaxMessageAgeSeconds) {
    return fail(errorf("message too old (ts={}, now={})", ts, nowSec));
  }
  const std::string key = hexEncode(nonce);

  std::lock_guard lock(replayMu);
  auto& seen = seenNonces[deviceId];
  seen.forgetOlderThan(nowSec - kNonceMemorySeconds);
  const RateWindow win = rateWindows[deviceId].current(nowSec);
  const std::int64_t limit =
      cfg.maxRequestsPerMin < 1 ? kDefaultRequestsPerMin : cfg.maxRequestsPerMin;
  if (win.count + 1 > limit) {
    return fail(errorf("rate limit exceeded for device {}: {} requests in window (limit={})",
                       quote(deviceId), win.count + 1, limit));
  }
  if (const auto it = seen.byNonce.find(key); it != seen.byNonce.end()) {
    return fail(errorf("replay detected for device {} (nonce seen at ts={})", quote(deviceId),
                       it->second));
  }
  seen.add(key, nowSec);
  rateWindows[deviceId] = RateWindow{win.windowStart, win.count + 1};
  return {};
}

Result<DecryptedMessage> decryptMessageFrame(ByteView frame) {
  auto outer = decryptOuterV3(frame);
  if (!outer) return fail(outer.error());
  const ByteView pt = outer->plaintext.view();
  if (pt.size() < kTimestampSize) {
    return fail(errorf("plaintext too short for timestamp: {}", pt.size()));
  }
  const std::int64_t ts = readBE64(pt);
  // Acceptance comes before the inner frame is looked at: a message refused below has
  // still used up its nonce and counted against the rate.
  if (auto st = validateFreshnessAndRate(outer->deviceId, outer->nonce, ts); !st) {
    return fail(st.error());
  }
  if (pt.size() == kTimestampSize) return fail(Error("missing inner message frame (empty body)"));
  if (pt[kTimestampSize] != kInnerFrameVersion) {
    return fail(errorf("missing required inner frame v{} (got first_byte={})", kInnerFrameVersion,
                       pt[kTimestampSize]));
  }
  auto inner = decodeMessageFrame(pt.subspan(kTimestampSize));
  if (!inner) return fail(wrapf(inner.error(), "invalid inner message frame"));
  if (inner->deviceId != outer->deviceId) {
    return fail(errorf("inner deviceID mismatch (outer={} inner={})", quote(outer->deviceId),
                       quote(inner->deviceId)));
  }
  DecryptedMessage out;
  out.deviceId = std::move(outer->deviceId);
  out.msgType = inner->msgType;
  out.payload = SecretBytes(inner->payload);
  return out;
}

void resetReplayStateForTest() {
  std::lock_guard lock(replayMu);
  seenNonces.clear();
  rateWindows.clear();
}

}  // namespace korvane
