#include "message/frame_open.h"

#include "crypto/mlkem768.h"
#include "util/quote.h"
#include "wire/message_frame.h"
#include "wire/protocol.h"

namespace korvane {

namespace {

Error cryptoErr(const CryptoError& e) { return Error(std::string(e.text)); }

}  // namespace

Result<SecretBytes> deriveAEADKey(ByteView staticKey, ByteView sharedSecret) {
  auto key = deriveMessageKey(staticKey, sharedSecret);
  if (!key) return fail(wrapf(key.error(), "hkdf derive AEAD key"));
  return key;
}

Result<OpenedOuter> decryptOuterV3(ByteView frame, const MessageKeys& keys) {
  const std::size_t len = frame.size();
  if (len < 3) return fail(errorf("frame too short: {}", len));
  if (frame[0] != kOuterVersion) return fail(errorf("unsupported protocol version: {}", frame[0]));
  if (frame[1] != kOuterMsgType) return fail(errorf("unexpected msgType: {}", frame[1]));
  const std::size_t n = frame[2];
  if (n == 0) return fail(errorf("invalid idLen: {}", n));
  if (len < 3 + n) return fail(errorf("frame too short for idLen={}", n));
  std::string deviceId(reinterpret_cast<const char*>(frame.data() + 3), n);

  // The device first: identifiers that are not paired cost no decapsulation.
  if (!keys.devices.ready()) return fail(Error("crypto not initialized (devices map nil)"));
  auto dev = keys.devices.lookupDevice(deviceId);
  if (!dev) return fail(errorf("unknown deviceID: {}", quote(deviceId)));
  if (keys.server == nullptr) return fail(Error("serverDecapKey is nil"));
  const mlkem768::DecapsulationKey* dk = &keys.server->decapKey;

  if (len < 5 + n) return fail(Error("frame too short for kemCtLen"));
  const std::size_t kemLen = std::size_t{frame[3 + n]} << 8 | frame[4 + n];
  if (kemLen != mlkem768::kCiphertextSize) {
    return fail(errorf("invalid kemCtLen: got {} expected {}", kemLen, mlkem768::kCiphertextSize));
  }
  const std::size_t adLen = kOuterAdFixed + n;
  if (len < adLen) return fail(Error("frame too short for kemCt"));

  // Every length check before the public-key work: the device id travels in clear, so a
  // short frame for a known device must not buy a free decapsulation.
  if (len - adLen < aead::kNonceSize + aead::kTagSize) {
    return fail(Error("frame too short for nonce+ciphertext"));
  }

  auto ss = dk->decapsulate(frame.subspan(5 + n, mlkem768::kCiphertextSize));
  if (!ss) return fail(wrapf(cryptoErr(ss.error()), "ML-KEM decapsulation failed"));
  SecretBytes shared(ByteView(ss->data(), ss->size()));
  sodium_memzero(ss->data(), ss->size());

  auto key = deriveAEADKey(dev->staticKey->view(), shared.view());
  if (!key) return fail(key.error());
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

Result<DecryptedMessage> decryptMessageFrame(ByteView frame, const MessageKeys& keys,
                                             ReplayGuard& replay) {
  auto outer = decryptOuterV3(frame, keys);
  if (!outer) return fail(outer.error());
  const ByteView pt = outer->plaintext.view();
  if (pt.size() < kTimestampSize) {
    return fail(errorf("plaintext too short for timestamp: {}", pt.size()));
  }
  const std::int64_t ts = readTimestamp(pt);
  // Acceptance comes before the inner frame is looked at: a message refused below has
  // still used up its nonce and counted against the rate.
  if (auto st = replay.validateFreshnessAndRate(outer->deviceId, outer->nonce, ts); !st) {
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

}  // namespace korvane
