#include "phone/msg_client.h"

#include <algorithm>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/mlkem768.h"
#include "crypto/protocol_constants.h"
#include "crypto/random.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/net.h"

namespace korvane::phone {

namespace {

constexpr std::uint8_t kOuterVersion = 3;
constexpr std::uint8_t kOuterMsgType = 1;
constexpr std::size_t kMaxReplyLine = 64 * 1024;

Error cryptoErr(const CryptoError& e) { return Error(std::string(e.text)); }

void putBE64(Bytes& out, std::int64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift));
  }
}

}  // namespace

Bytes encodeInnerFrame(std::string_view deviceId, std::uint8_t msgType, ByteView payload) {
  Bytes out;
  const auto m = static_cast<std::uint16_t>(deviceId.size());
  const auto p = static_cast<std::uint32_t>(payload.size());
  out.push_back(1);
  out.push_back(msgType);
  out.push_back(static_cast<std::uint8_t>(m >> 8));
  out.push_back(static_cast<std::uint8_t>(m));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(p >> shift));
  out.insert(out.end(), deviceId.begin(), deviceId.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<Bytes> buildOuterFrame(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                              const FrameOptions& opts) {
  if (cred.deviceId.empty() || cred.deviceId.size() > 255) {
    return fail(errorf("device id must be 1 to 255 bytes, got {}", cred.deviceId.size()));
  }
  if (cred.deviceKey.size() != kDeviceKeySize) {
    return fail(errorf("device key must be {} bytes, got {}", kDeviceKeySize, cred.deviceKey.size()));
  }
  auto enc = opts.kemRandomness ? mlkem768::encapsulateInternal(cred.serverPub, *opts.kemRandomness)
                                : mlkem768::encapsulate(cred.serverPub);
  if (!enc) return fail(wrapf(cryptoErr(enc.error()), "encapsulate to the daemon's key"));

  SecretBytes key(aead::kKeySize);
  if (auto st = hkdfSha256Into(cred.deviceKey.view(), enc->sharedKey, asBytes(msgKeyInfoLabel),
                               key.span());
      !st) {
    return fail(wrapf(cryptoErr(st.error()), "derive message key"));
  }

  Bytes frame;
  const auto n = static_cast<std::uint8_t>(cred.deviceId.size());
  frame.push_back(kOuterVersion);
  frame.push_back(kOuterMsgType);
  frame.push_back(n);
  frame.insert(frame.end(), cred.deviceId.begin(), cred.deviceId.end());
  frame.push_back(static_cast<std::uint8_t>(mlkem768::kCiphertextSize >> 8));
  frame.push_back(static_cast<std::uint8_t>(mlkem768::kCiphertextSize & 0xff));
  frame.insert(frame.end(), enc->ciphertext.begin(), enc->ciphertext.end());
  const std::size_t adLen = frame.size();

  std::array<std::uint8_t, aead::kNonceSize> nonce{};
  if (opts.nonce) {
    nonce = *opts.nonce;
  } else if (auto st = randomBytes(nonce); !st) {
    return fail(wrapf(cryptoErr(st.error()), "random nonce"));
  }
  frame.insert(frame.end(), nonce.begin(), nonce.end());

  Bytes plain;
  if (opts.rawPlaintext) {
    plain = *opts.rawPlaintext;
  } else {
    putBE64(plain, opts.timestamp ? *opts.timestamp : unixNow());
    const Bytes inner = opts.rawInner ? *opts.rawInner
                                      : encodeInnerFrame(opts.innerDeviceId.value_or(cred.deviceId),
                                                   msgType, payload);
    plain.insert(plain.end(), inner.begin(), inner.end());
  }
  auto sealed = aead::seal(key.view(), nonce, plain, ByteView(frame.data(), adLen));
  sodium_memzero(plain.data(), plain.size());
  if (!sealed) return fail(wrapf(cryptoErr(sealed.error()), "seal"));
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return frame;
}

Bytes buildMsgRequest(ByteView frame) {
  Bytes out(kMsgRoutePreface.begin(), kMsgRoutePreface.end());
  out.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Result<Reply> parseReplyLine(std::string_view line) {
  auto j = parseJson(line);
  if (!j) return fail(wrapf(j.error(), "reply is not JSON"));
  if (auto st = jsonRequireObject(*j); !st) return fail(st.error());
  Reply r;
  r.line = std::string(line);
  std::int64_t v = 0, status = -1, reqId = 0;
  if (auto st = jsonGetInt64(*j, "v", v); !st) return fail(st.error());
  if (auto st = jsonGetInt64(*j, "status", status); !st) return fail(st.error());
  if (auto st = jsonGetString(*j, "stage", r.stage); !st) return fail(st.error());
  if (auto st = jsonGetString(*j, "reason", r.reason); !st) return fail(st.error());
  if (auto st = jsonGetString(*j, "msg", r.msg); !st) return fail(st.error());
  if (auto st = jsonGetInt64(*j, "ts_unix", r.tsUnix); !st) return fail(st.error());
  if (auto st = jsonGetInt64(*j, "req_id", reqId); !st) return fail(st.error());
  r.v = static_cast<int>(v);
  r.status = static_cast<int>(status);
  r.reqId = static_cast<std::uint64_t>(reqId);
  return r;
}

Result<Reply> sendRequest(const std::string& host, int port, ByteView request,
                          std::chrono::milliseconds timeout) {
  auto conn = dialTcp(joinHostPort(host, std::to_string(port)), timeout);
  if (!conn) return fail(conn.error());
  (*conn)->setDeadline(std::chrono::steady_clock::now() + timeout);
  if (auto st = (*conn)->writeAll(request); !st) return fail(wrapf(st.error(), "send"));
  BufReader r(**conn, 4096);
  auto line = r.readUntil('\n', kMaxReplyLine, Error("reply line too long"));
  if (!line) return fail(wrapf(line.error(), "read reply"));
  return parseReplyLine(*line);
}

Result<Reply> sendMessage(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                          const FrameOptions& opts) {
  auto frame = buildOuterFrame(cred, msgType, payload, opts);
  if (!frame) return fail(frame.error());
  return sendRequest(cred.host, cred.port, buildMsgRequest(*frame));
}

}  // namespace korvane::phone
