// What follows a successful decryption: the fuzz input is the plaintext (8-byte timestamp
// and inner frame), sealed for the fixed device with fixed randomness, so every input opens
// and the timestamp window, rate and replay bookkeeping and the inner frame are explored.
// The clock is frozen at kFixedNow and the replay state is emptied per input. An accepted
// message is compared with an independent reading of the plaintext.
#include <cstdint>

#include "fuzz_support.h"
#include "message/frame_open.h"
#include "wire/message_frame.h"
#include "wire/protocol.h"

using namespace korvane;

namespace {

std::int64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUpMessageWorld();
  (void)fuzz::fixedOuter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The frame's 2-byte length prefix bounds what a phone can send.
  if (size > 65535 - kOuterMinFixed) return 0;
  ReplayGuard replay(60);
  const Bytes frame = fuzz::sealFixedFrame(ByteView(data, size));
  auto m = decryptMessageFrame(frame, fuzz::messageKeys(), replay);

  bool expectOk = size > kTimestampSize;
  if (expectOk) {
    const std::int64_t ts = be64(data);
    expectOk = ts <= fuzz::kFixedNow + kMaxMessageFutureSeconds &&
               ts >= fuzz::kFixedNow - kMaxMessageAgeSeconds;
  }
  std::optional<InnerFrame> inner;
  if (expectOk) {
    auto f = decodeMessageFrame(ByteView(data + kTimestampSize, size - kTimestampSize));
    expectOk = f.has_value() && f->deviceId == fuzz::kDeviceId;
    if (expectOk) inner = *f;
  }
  FUZZ_CHECK(m.has_value() == expectOk);
  if (m) {
    FUZZ_CHECK(m->deviceId == fuzz::kDeviceId);
    FUZZ_CHECK(m->msgType == inner->msgType);
    FUZZ_CHECK(m->payload.size() == inner->payload.size() &&
               std::equal(inner->payload.begin(), inner->payload.end(), m->payload.data()));
    // The same frame again is a replay, whatever it carries.
    FUZZ_CHECK(!decryptMessageFrame(frame, fuzz::messageKeys(), replay).has_value());
  }
  return 0;
}
