// The phone side of the message route: build an outer frame for a message type and
// payload (encapsulate to the daemon's key, derive the message key, seal), send it after
// the route preface, and read the daemon's answer.
//
// Version 3 (a phone paired with an older daemon) is answered with a plain reply line,
// which anyone on the way could have written. Version 4 is answered with a reply frame
// sealed under a key only this request's sender and the daemon hold, bound to the
// request's nonce: it is accepted only when it opens as the answer to this very request.
// A version 4 request the daemon could not open is still answered with a plain line
// (the daemon has no key to seal it under); the phone gets it marked unauthenticated and
// must not take it for the daemon's word.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "phone/credentials.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/net.h"
#include "wire/message_frame.h"
#include "wire/reply.h"

namespace korvane::phone {

// Fixed inputs for tests and protocol vectors; anything unset is fresh (clock, random).
struct FrameOptions {
  std::optional<std::int64_t> timestamp;
  std::optional<std::array<std::uint8_t, 24>> nonce;
  std::optional<std::array<std::uint8_t, 32>> kemRandomness;
  // Overrides the inner frame's device identifier (tests of the mismatch check).
  std::optional<std::string> innerDeviceId;
  // Raw plaintext after the timestamp instead of an inner frame (tests).
  std::optional<Bytes> rawInner;
  // The whole sealed plaintext, timestamp included (tests).
  std::optional<Bytes> rawPlaintext;
  // The outer version to send instead of the credentials' (tests).
  std::optional<std::uint8_t> version;
};

// One message ready to send, and what its answer must be opened with.
struct BuiltMessage {
  Bytes frame;  // the outer frame
  std::uint8_t version = kOuterVersion;
  std::array<std::uint8_t, 24> nonce{};  // the frame's nonce: the reply is bound to it
  SecretBytes replyKey;                  // version 4: the key of the reply; else empty
};

// The outer frame (version 3, or 4 when the credentials say the daemon takes it) carrying
// one message. Errors: "device id must be 1 to 255 bytes, got %d", "device key must be 32
// bytes, got %d", "unknown message version %d", and the steps' ("encapsulate to the
// daemon's key: ...", "derive message key: ...", "random nonce: ...", "seal: ...").
Result<BuiltMessage> buildMessage(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                                  const FrameOptions& opts = {});

// The frame of buildMessage alone.
Result<Bytes> buildOuterFrame(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                              const FrameOptions& opts = {});

// The whole request: route preface, 2-byte big-endian length, frame. A frame the length
// cannot carry (more than 65,535 bytes) is refused: "frame too large: %d bytes (max %d)".
Result<Bytes> buildMsgRequest(ByteView frame);

// The daemon's answer.
struct Reply : ServerReply {
  std::string line;  // a reply line as it came, line feed included; empty for a sealed reply
  // Opened from a sealed reply frame: the daemon wrote it, for this request. False for every
  // reply line (version 3's, and a version 4 message that the daemon could not open).
  bool sealed = false;
};

Result<Reply> parseReplyLine(std::string_view line);

// Reads the answer to `msg` from `r`: a reply line, or for version 4 a sealed reply frame,
// opened with the request's key and nonce. A sealed frame that does not open as this
// request's answer is an error: "reply not authentic: ..." (changed, forged, another
// request's, or replayed). Other errors: "read reply: ...", "reply line too long", "not a
// reply: first byte 0x%02x", openReplyFrame's.
Result<Reply> readReply(BufReader& r, const BuiltMessage& msg);

// Connects to host:port, sends the request bytes and reads the reply line (version 3).
Result<Reply> sendRequest(const std::string& host, int port, ByteView request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Connects to host:port, sends `msg` after the preface and reads its answer (readReply).
Result<Reply> exchange(const std::string& host, int port, const BuiltMessage& msg,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Builds, sends and answers one message.
Result<Reply> sendMessage(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                          const FrameOptions& opts = {});

}  // namespace korvane::phone
