// The inner message frame decoder on raw bytes. A frame it accepts must be exactly what
// the phone's encoder makes of the decoded parts: no byte is ignored or read twice.
#include <cstdint>

#include "fuzz_support.h"
#include "phone/msg_client.h"
#include "wire/message_frame.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  auto f = decodeMessageFrame(in);
  if (!f) return 0;
  FUZZ_CHECK(f->msgType >= kMsgInject && f->msgType <= kMsgDisarm);
  FUZZ_CHECK(!f->deviceId.empty());
  const Bytes again = encodeInnerFrame(f->deviceId, f->msgType, f->payload);
  FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), in.begin()));
  return 0;
}
