#include "phone/msg_client.h"

#include <algorithm>

#include "crypto/aead.h"
#include "crypto/mlkem768.h"
#include "crypto/random.h"
#include "util/clock.h"
#include "util/net.h"
#include "wire/protocol.h"

namespace korvane::phone {

namespace {

constexpr std::size_t kMaxReplyLine = 64 * 1024;

Error cryptoErr(const CryptoError& e) { return Error(std::string(e.text)); }

}  // namespace

Result<Bytes> buildOuterFrame(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                              const FrameOptions& opts) {
  if (cred.deviceId.empty() || cred.deviceId.size() > kDeviceIdMaxLen) {
    return fail(errorf("device id must be 1 to {} bytes, got {}", kDeviceIdMaxLen,
                       cred.deviceId.size()));
  }
  if (cred.deviceKey.size() != kDeviceKeySize) {
    return fail(errorf("device key must be {} bytes, got {}", kDeviceKeySize, cred.deviceKey.size()));
  }
  auto enc = opts.kemRandomness ? mlkem768::encapsulateInternal(cred.serverPub, *opts.kemRandomness)
                                : mlkem768::encapsulate(cred.serverPub);
  if (!enc) return fail(wrapf(cryptoErr(enc.error()), "encapsulate to the daemon's key"));

  auto key = deriveMessageKey(cred.deviceKey.view(), enc->sharedKey);
  if (!key) return fail(wrapf(key.error(), "derive message key"));

  Bytes frame = outerFrameHeader(cred.deviceId);
  frame.insert(frame.end(), enc->ciphertext.begin(), enc->ciphertext.end());
  const std::size_t adLen = frame.size();

  std::array<std::uint8_t, aead::kNonceSize> nonce{};
  if (opts.nonce) {
    nonce = *opts.nonce;
  } else if (auto st = randomBytes(nonce); !st) {
    return fail(wrapf(cryptoErr(st.error()), "random nonce"));
  }
  frame.insert(frame.end(), nonce.begin(), nonce.end());

  // The sealed plaintext carries the secret being sent: it is built in wiped storage at its
  // final size (no growth leaves a copy behind), and the inner frame it is copied from is
  // wiped as soon as it has been copied.
  SecretBytes plain;
  if (opts.rawPlaintext) {
    plain = SecretBytes(ByteView(*opts.rawPlaintext));
  } else {
    Bytes timestamp;
    appendTimestamp(timestamp, opts.timestamp ? *opts.timestamp : unixNow());
    Bytes inner = opts.rawInner ? *opts.rawInner
                                : encodeInnerFrame(opts.innerDeviceId.value_or(cred.deviceId),
                                                   msgType, payload);
    plain = SecretBytes(timestamp.size() + inner.size());
    std::copy(timestamp.begin(), timestamp.end(), plain.data());
    std::copy(inner.begin(), inner.end(), plain.data() + timestamp.size());
    sodium_memzero(inner.data(), inner.size());
  }
  auto sealed = aead::seal(key->view(), nonce, plain.view(), ByteView(frame.data(), adLen));
  plain.wipe();
  if (!sealed) return fail(wrapf(cryptoErr(sealed.error()), "seal"));
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return frame;
}

Result<Bytes> buildMsgRequest(ByteView frame) {
  // Cut to 16 bits, the length would announce a different frame than the one that follows.
  if (frame.size() > kMaxFrameLen) {
    return fail(errorf("frame too large: {} bytes (max {})", frame.size(), kMaxFrameLen));
  }
  Bytes out(kMsgRoutePreface.begin(), kMsgRoutePreface.end());
  out.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

Result<Reply> parseReplyLine(std::string_view line) {
  auto r = korvane::parseReplyLine(line);
  if (!r) return fail(r.error());
  Reply out;
  static_cast<ServerReply&>(out) = std::move(*r);
  out.line = std::string(line);
  return out;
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
  auto request = buildMsgRequest(*frame);
  if (!request) return fail(request.error());
  return sendRequest(cred.host, cred.port, *request);
}

}  // namespace korvane::phone
