#include "message/message_frame.h"

namespace korvane {

namespace {
constexpr std::size_t kHeader = 8;
}  // namespace

Result<InnerFrame> decodeMessageFrame(ByteView frame) {
  if (frame.size() < kHeader) return fail(Error("frame too short"));
  if (frame[0] != kInnerFrameVersion) return fail(errorf("unsupported frame version={}", frame[0]));
  const std::uint8_t type = frame[1];
  if (type == 0 || type > kMsgDisarm) return fail(errorf("invalid msgType={}", type));
  const std::uint64_t m = std::uint64_t{frame[2]} << 8 | frame[3];
  if (m == 0) return fail(Error("deviceIDLen invalid"));
  const std::uint64_t p = std::uint64_t{frame[4]} << 24 | std::uint64_t{frame[5]} << 16 |
                          std::uint64_t{frame[6]} << 8 | frame[7];
  const std::uint64_t want = kHeader + m + p;  // at most 8 + 65535 + 2^32 - 1: no overflow
  if (frame.size() != want) {
    return fail(errorf("length mismatch: have={} want={}", frame.size(), want));
  }
  InnerFrame out;
  out.deviceId.assign(reinterpret_cast<const char*>(frame.data() + kHeader), m);
  out.msgType = type;
  out.payload = frame.subspan(kHeader + m, p);
  return out;
}

}  // namespace korvane
