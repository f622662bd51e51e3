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

namespace {

// Both versions: the same layout and checks; version 4 derives a key per direction and puts
// its label in front of the associated data.
Result<OpenedOuter> openOuter(ByteView frame, const MessageKeys& keys, std::uint8_t version) {
  const std::size_t len = frame.size();
  if (len < 3) return fail(errorf("frame too short: {}", len));
  if (frame[0] != version) return fail(errorf("unsupported protocol version: {}", frame[0]));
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

  OpenedOuter out;
  out.version = version;
  SecretBytes key;
  Bytes adV4;
  ByteView ad = frame.first(adLen);
  if (version == kOuterVersionV4) {
    auto k = deriveMessageKeysV4(dev->staticKey->view(), shared.view());
    if (!k) return fail(wrapf(k.error(), "hkdf derive AEAD key"));
    key = std::move(k->toDaemon);
    out.replyKey = std::move(k->toPhone);
    adV4 = requestAssociatedDataV4(ad);
    ad = adV4;
  } else {
    auto k = deriveAEADKey(dev->staticKey->view(), shared.view());
    if (!k) return fail(k.error());
    key = std::move(*k);
  }
  std::copy_n(frame.data() + adLen, aead::kNonceSize, out.nonce.begin());
  const ByteView sealed = frame.subspan(adLen + aead::kNonceSize);
  out.plaintext = SecretBytes(sealed.size() - aead::kTagSize);
  auto opened = aead::openInto(key.view(), out.nonce, sealed, ad, out.plaintext.span());
  if (!opened) {
    return fail(errorf("AEAD.Open failed for device {}: {}", quote(deviceId), opened.error().text));
  }
  out.deviceId = std::move(deviceId);
  return out;
}

}  // namespace

Result<OpenedOuter> decryptOuterV3(ByteView frame, const MessageKeys& keys) {
  return openOuter(frame, keys, kOuterVersion);
}

Result<OpenedOuter> decryptOuter(ByteView frame, const MessageKeys& keys) {
  const bool v4 = !frame.empty() && frame[0] == kOuterVersionV4;
  return openOuter(frame, keys, v4 ? kOuterVersionV4 : kOuterVersion);
}

Result<DecryptedMessage> decryptMessageFrame(ByteView frame, const MessageKeys& keys,
                                             ReplayGuard& replay, ReplySeal& seal,
                                             const FreshnessWindow& v4Window) {
  auto outer = decryptOuter(frame, keys);
  if (!outer) return fail(outer.error());
  const bool v4 = outer->version == kOuterVersionV4;
  if (v4) {
    // From here on the sender can read what the daemon answers, refusals included.
    seal.key = std::move(outer->replyKey);
    seal.requestNonce = outer->nonce;
  }
  const ByteView pt = outer->plaintext.view();
  if (pt.size() < kTimestampSize) {
    return fail(errorf("plaintext too short for timestamp: {}", pt.size()));
  }
  const std::int64_t ts = readTimestamp(pt);
  // Acceptance comes before the inner frame is looked at: a message refused below has
  // still used up its nonce and counted against the rate.
  if (auto st = replay.validateFreshnessAndRate(outer->deviceId, outer->nonce, ts,
                                                v4 ? v4Window : kVersion3Freshness);
      !st) {
    return fail(st.error());
  }
  if (pt.size() == kTimestampSize) return fail(Error("missing inner message frame (empty body)"));
  if (pt[kTimestampSize] != kInnerFrameVersion) {
    return fail(errorf("missing required inner frame v{} (got first_byte={})", kInnerFrameVersion,
                       pt[kTimestampSize]));
  }
  auto inner = decodeMessageFrame(pt.subspan(kTimestampSize), v4 ? kLastMsgTypeV4 : kLastMsgTypeV3);
  if (!inner) return fail(wrapf(inner.error(), "invalid inner message frame"));
  if (inner->deviceId != outer->deviceId) {
    return fail(errorf("inner deviceID mismatch (outer={} inner={})", quote(outer->deviceId),
                       quote(inner->deviceId)));
  }
  DecryptedMessage out;
  out.deviceId = std::move(outer->deviceId);
  out.msgType = inner->msgType;
  out.payload = SecretBytes(inner->payload);
  out.version = outer->version;
  return out;
}

Result<DecryptedMessage> decryptMessageFrame(ByteView frame, const MessageKeys& keys,
                                             ReplayGuard& replay) {
  ReplySeal unused;
  return decryptMessageFrame(frame, keys, replay, unused, freshnessWindowV4(30000));
}

}  // namespace korvane
