#include "wire/message_frame.h"

#include "crypto/hkdf.h"
#include "util/json.h"

namespace korvane {

Bytes encodeInnerFrame(std::string_view deviceId, std::uint8_t msgType, ByteView payload) {
  Bytes out;
  out.reserve(kInnerHeaderSize + deviceId.size() + payload.size());
  const auto m = static_cast<std::uint16_t>(deviceId.size());
  const auto p = static_cast<std::uint32_t>(payload.size());
  out.push_back(kInnerFrameVersion);
  out.push_back(msgType);
  out.push_back(static_cast<std::uint8_t>(m >> 8));
  out.push_back(static_cast<std::uint8_t>(m));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(p >> shift));
  out.insert(out.end(), deviceId.begin(), deviceId.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<InnerFrame> decodeMessageFrame(ByteView frame, std::uint8_t lastType) {
  if (frame.size() < kInnerHeaderSize) return fail(Error("frame too short"));
  if (frame[0] != kInnerFrameVersion) return fail(errorf("unsupported frame version={}", frame[0]));
  const std::uint8_t type = frame[1];
  if (type == 0 || type > lastType) return fail(errorf("invalid msgType={}", type));
  const std::uint64_t m = std::uint64_t{frame[2]} << 8 | frame[3];
  if (m == 0) return fail(Error("deviceIDLen invalid"));
  const std::uint64_t p = std::uint64_t{frame[4]} << 24 | std::uint64_t{frame[5]} << 16 |
                          std::uint64_t{frame[6]} << 8 | frame[7];
  const std::uint64_t want = kInnerHeaderSize + m + p;  // at most 8 + 65535 + 2^32 - 1
  if (frame.size() != want) {
    return fail(errorf("length mismatch: have={} want={}", frame.size(), want));
  }
  InnerFrame out;
  out.deviceId.assign(reinterpret_cast<const char*>(frame.data() + kInnerHeaderSize), m);
  out.msgType = type;
  out.payload = frame.subspan(kInnerHeaderSize + m, p);
  return out;
}

void appendTimestamp(Bytes& out, std::int64_t unixSeconds) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(unixSeconds) >> shift));
  }
}

std::int64_t readTimestamp(ByteView b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kTimestampSize; ++i) v = v << 8 | b[i];
  return static_cast<std::int64_t>(v);
}

Bytes outerFrameHeader(std::string_view deviceId, std::uint8_t version) {
  Bytes out;
  out.reserve(kOuterHeaderFixed + deviceId.size() + kOuterKemLenSize);
  out.push_back(version);
  out.push_back(kOuterMsgType);
  out.push_back(static_cast<std::uint8_t>(deviceId.size()));
  out.insert(out.end(), deviceId.begin(), deviceId.end());
  out.push_back(static_cast<std::uint8_t>(mlkem768::kCiphertextSize >> 8));
  out.push_back(static_cast<std::uint8_t>(mlkem768::kCiphertextSize & 0xff));
  return out;
}

Result<SecretBytes> deriveMessageKey(ByteView deviceKey, ByteView sharedSecret) {
  SecretBytes key(aead::kKeySize);
  if (auto st = hkdfSha256Into(deviceKey, sharedSecret, asBytes(msgKeyInfoLabel), key.span());
      !st) {
    return fail(Error(std::string(st.error().text)));
  }
  return key;
}

Result<MessageKeysV4> deriveMessageKeysV4(ByteView deviceKey, ByteView sharedSecret) {
  MessageKeysV4 keys{SecretBytes(aead::kKeySize), SecretBytes(aead::kKeySize)};
  if (auto st = hkdfSha256IntoEach(deviceKey, sharedSecret,
                                   {{asBytes(msgKeyLabelToDaemonV4), keys.toDaemon.span()},
                                    {asBytes(msgKeyLabelToPhoneV4), keys.toPhone.span()}});
      !st) {
    return fail(Error(std::string(st.error().text)));
  }
  return keys;
}

Bytes requestAssociatedDataV4(ByteView header) {
  Bytes ad;
  ad.reserve(msgAdLabelToDaemonV4.size() + header.size());
  const ByteView label = asBytes(msgAdLabelToDaemonV4);
  ad.insert(ad.end(), label.begin(), label.end());
  ad.insert(ad.end(), header.begin(), header.end());
  return ad;
}

std::string approvePayloadForWindow(std::string_view windowToken) {
  Json j = Json::object();
  j["window"] = std::string(windowToken);
  return jsonCompact(j);
}

Result<std::string> windowFromApprovePayload(ByteView payload) {
  if (payload.empty()) return std::string();
  // Strict: a phone that meant to bind its approval to a window must not get an approval
  // for any window because its payload was malformed.
  const Error bad("approve payload is not a JSON object with a window token");
  auto j = parseJson(asText(payload));
  if (!j || !j->is_object()) return fail(bad);
  std::string token;
  const Json* w = jsonFind(*j, "window");
  if (w == nullptr || !w->is_string()) return fail(bad);
  token = w->get<std::string>();
  if (token.empty() || token.size() > kWindowTokenMax) return fail(bad);
  return token;
}

}  // namespace korvane
