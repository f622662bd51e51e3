// A whole /msg frame as it arrives from the network, opened by decryptMessageFrame against
// a fixed server key and one paired device ("fuzz-dev"). The seeds are real frames for that
// device, so mutations start from frames that open; the header checks, the device lookup,
// the decapsulation of mangled ciphertexts and the AEAD refusal are what get explored.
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
  // Each input is judged on its own: a seed that opened once must open again.
  ReplayGuard replay(60);
  auto m = decryptMessageFrame(ByteView(data, size), fuzz::messageKeys(), replay);
  if (m) FUZZ_CHECK(m->deviceId == fuzz::kDeviceId);
  // The outer layer alone, as the handler's first step sees it.
  auto o = decryptOuterV3(ByteView(data, size), fuzz::messageKeys());
  if (o) FUZZ_CHECK(o->deviceId == fuzz::kDeviceId && size >= kOuterMinFixed);
  return 0;
}
