// The phone side of the message route: build an outer frame for a message type and
// payload (encapsulate to the daemon's key, derive the message key, seal), send it after
// the route preface, and read the daemon's reply line.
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
};

// The outer frame (version 3) carrying one message.
Result<Bytes> buildOuterFrame(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                              const FrameOptions& opts = {});

// The whole request: route preface, 2-byte big-endian length, frame. A frame the length
// cannot carry (more than 65,535 bytes) is refused: "frame too large: %d bytes (max %d)".
Result<Bytes> buildMsgRequest(ByteView frame);

// The daemon's reply, and the line it came in.
struct Reply : ServerReply {
  std::string line;  // the raw line, line feed included
};

Result<Reply> parseReplyLine(std::string_view line);

// Connects to host:port, sends the request bytes and reads the reply line.
Result<Reply> sendRequest(const std::string& host, int port, ByteView request,
                          std::chrono::milliseconds timeout = std::chrono::seconds(15));

// Builds, sends and answers one message.
Result<Reply> sendMessage(const Credentials& cred, std::uint8_t msgType, ByteView payload,
                          const FrameOptions& opts = {});

}  // namespace korvane::phone
