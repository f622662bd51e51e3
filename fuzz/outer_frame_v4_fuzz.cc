// A whole /msg frame of version 4 as it arrives from the network, opened by
// decryptMessageFrame against the fixed server key and device. The seeds are real frames of
// every version 4 type, so mutations start from frames that open. Whatever opens must have
// filled the reply seal (its answer is sealed for the sender), and nothing that fails to
// open may have filled it (a plain line is all such a frame gets).
#include <cstdint>

#include "fuzz_support.h"
#include "message/frame_open.h"
#include "wire/protocol.h"

using namespace korvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUpMessageWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::setUpMessageWorld();
  const ByteView frame(data, size);
  auto outer = decryptOuter(frame, fuzz::messageKeys());
  if (outer) {
    FUZZ_CHECK(outer->deviceId == fuzz::kDeviceId && size >= kOuterMinFixed);
    FUZZ_CHECK(outer->version == frame[0]);
    FUZZ_CHECK(outer->replyKey.size() == (outer->version == kOuterVersionV4 ? 32u : 0u));
  }
  ReplayGuard replay(60);
  ReplySeal seal;
  auto m = decryptMessageFrame(frame, fuzz::messageKeys(), replay, seal, freshnessWindowV4(30000));
  // The seal is there exactly when a version 4 frame opened, accepted or not.
  FUZZ_CHECK(seal.sealed() == (outer && outer->version == kOuterVersionV4));
  if (seal.sealed())
    FUZZ_CHECK(
        std::equal(seal.key.view().begin(), seal.key.view().end(), outer->replyKey.view().begin()));
  if (m) {
    FUZZ_CHECK(outer && m->version == outer->version);
    FUZZ_CHECK(m->msgType >= kMsgInject &&
               m->msgType <= (m->version == kOuterVersionV4 ? kLastMsgTypeV4 : kLastMsgTypeV3));
  }
  return 0;
}
