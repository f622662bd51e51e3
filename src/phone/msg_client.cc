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

Result<BuiltMessage> buildMessage(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                                  const FrameOptions& opts) {
  const std::uint8_t version = opts.version.value_or(cred.msgVersion);
  if (version != kOuterVersion && version != kOuterVersionV4) {
    return fail(errorf("unknown message version {}", version));
  }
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

  BuiltMessage out;
  out.version = version;
  SecretBytes key;
  if (version == kOuterVersionV4) {
    auto keys = deriveMessageKeysV4(cred.deviceKey.view(), enc->sharedKey);
    if (!keys) return fail(wrapf(keys.error(), "derive message key"));
    key = std::move(keys->toDaemon);
    out.replyKey = std::move(keys->toPhone);
  } else {
    auto k = deriveMessageKey(cred.deviceKey.view(), enc->sharedKey);
    if (!k) return fail(wrapf(k.error(), "derive message key"));
    key = std::move(*k);
  }
  sodium_memzero(enc->sharedKey.data(), enc->sharedKey.size());

  Bytes& frame = out.frame;
  frame = outerFrameHeader(cred.deviceId, version);
  frame.insert(frame.end(), enc->ciphertext.begin(), enc->ciphertext.end());
  const Bytes ad = version == kOuterVersionV4 ? requestAssociatedDataV4(frame) : frame;

  std::array<std::uint8_t, aead::kNonceSize>& nonce = out.nonce;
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
  auto sealed = aead::seal(key.view(), nonce, plain.view(), ad);
  plain.wipe();
  if (!sealed) return fail(wrapf(cryptoErr(sealed.error()), "seal"));
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return out;
}

Result<Bytes> buildOuterFrame(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                              const FrameOptions& opts) {
  auto m = buildMessage(cred, msgType, payload, opts);
  if (!m) return fail(m.error());
  return std::move(m->frame);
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

namespace {

Result<Reply> readReplyLine(BufReader& r) {
  auto line = r.readUntil('\n', kMaxReplyLine, Error("reply line too long"));
  if (!line) return fail(wrapf(line.error(), "read reply"));
  return parseReplyLine(*line);
}

// Sends `request` on a new connection and hands the connection's reader to `read`.
template <typename ReadFn>
Result<Reply> roundTrip(const std::string& host, int port, ByteView request,
                        std::chrono::milliseconds timeout, ReadFn read) {
  auto conn = dialTcp(joinHostPort(host, std::to_string(port)), timeout);
  if (!conn) return fail(conn.error());
  (*conn)->setDeadline(std::chrono::steady_clock::now() + timeout);
  if (auto st = (*conn)->writeAll(request); !st) return fail(wrapf(st.error(), "send"));
  BufReader r(**conn, 4096);
  return read(r);
}

}  // namespace

Result<Reply> readReply(BufReader& r, const BuiltMessage& msg) {
  auto first = r.peek(1);
  if (!first) return fail(wrapf(first.error(), "read reply"));
  // A reply line, whatever the version: the daemon did not open the message (or it is
  // version 3). Nothing vouches for it.
  if ((*first)[0] == '{' || msg.version != kOuterVersionV4) return readReplyLine(r);
  if (static_cast<std::uint8_t>((*first)[0]) != kOuterVersionV4) {
    return fail(errorf("not a reply: first byte 0x{:02x}", static_cast<std::uint8_t>((*first)[0])));
  }
  Bytes frame(kReplyFrameFixed);
  if (auto st = readFull(r, frame); !st) return fail(wrapf(st.error(), "read reply"));
  const std::size_t sealedLen = std::size_t{frame[2]} << 8 | frame[3];
  frame.resize(kReplyFrameFixed + sealedLen);
  if (auto st = readFull(r, std::span(frame).subspan(kReplyFrameFixed)); !st) {
    return fail(wrapf(st.error(), "read reply"));
  }
  auto opened = openReplyFrame(frame, msg.replyKey.view(), msg.nonce);
  if (!opened) return fail(opened.error());
  Reply out;
  static_cast<ServerReply&>(out) = std::move(*opened);
  out.sealed = true;
  return out;
}

Result<Reply> sendRequest(const std::string& host, int port, ByteView request,
                          std::chrono::milliseconds timeout) {
  return roundTrip(host, port, request, timeout, readReplyLine);
}

Result<Reply> exchange(const std::string& host, int port, const BuiltMessage& msg,
                       std::chrono::milliseconds timeout) {
  auto request = buildMsgRequest(msg.frame);
  if (!request) return fail(request.error());
  return roundTrip(host, port, *request, timeout,
                   [&msg](BufReader& r) { return readReply(r, msg); });
}

Result<Reply> sendMessage(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                          const FrameOptions& opts) {
  auto msg = buildMessage(cred, msgType, payload, opts);
  if (!msg) return fail(msg.error());
  return exchange(cred.host, cred.port, *msg);
}

}  // namespace korvane::phone
