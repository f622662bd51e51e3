// The inner message frame, version 1: version, type, identifier length M (2 bytes),
// payload length P (4 bytes), identifier, payload; exactly 8 + M + P bytes.
#pragma once

#include <cstdint>
#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

inline constexpr std::uint8_t kInnerFrameVersion = 1;

// Message types.
inline constexpr std::uint8_t kMsgInject = 1;
inline constexpr std::uint8_t kMsgApprove = 2;
inline constexpr std::uint8_t kMsgArm = 3;
inline constexpr std::uint8_t kMsgDisarm = 4;

struct InnerFrame {
  std::string deviceId;
  std::uint8_t msgType = 0;
  ByteView payload;  // a view into the decoded frame
};

// Errors: "frame too short", "unsupported frame version=%d", "invalid msgType=%d",
// "deviceIDLen invalid", "length mismatch: have=%d want=%d".
Result<InnerFrame> decodeMessageFrame(ByteView frame);

}  // namespace korvane
