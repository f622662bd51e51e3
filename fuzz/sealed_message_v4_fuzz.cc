// What follows a successful decryption of a version 4 frame: the fuzz input is the plaintext
// (8-byte timestamp and inner frame), sealed for the fixed device, so every input opens and
// the version 4 window (30 s each way), the types up to look and the approve payload's
// window token are explored. The clock is frozen at kFixedNow; the replay state is emptied
// per input. The outcome is compared with an independent reading of the plaintext.
#include <cstdint>

#include "fuzz_support.h"
#include "message/frame_open.h"
#include "wire/message_frame.h"
#include "wire/protocol.h"

using namespace korvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::setUpMessageWorld();
  (void)fuzz::fixedOuterV4();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65535 - kOuterMinFixed) return 0;
  ReplayGuard replay(60);
  ReplySeal seal;
  const FreshnessWindow window = freshnessWindowV4(30000);
  const Bytes frame = fuzz::sealFixedFrameV4(ByteView(data, size));
  auto m = decryptMessageFrame(frame, fuzz::messageKeys(), replay, seal, window);
  FUZZ_CHECK(seal.sealed());

  bool expectOk = size > kTimestampSize;
  if (expectOk) {
    const std::int64_t ts = readTimestamp(ByteView(data, size));
    expectOk = ts <= fuzz::kFixedNow + 30 && ts >= fuzz::kFixedNow - 30;
  }
  std::optional<InnerFrame> inner;
  if (expectOk) {
    auto f =
        decodeMessageFrame(ByteView(data + kTimestampSize, size - kTimestampSize), kLastMsgTypeV4);
    expectOk = f.has_value() && f->deviceId == fuzz::kDeviceId;
    if (expectOk) inner = *f;
  }
  FUZZ_CHECK(m.has_value() == expectOk);
  if (!m) return 0;
  FUZZ_CHECK(m->version == kOuterVersionV4 && m->msgType == inner->msgType);
  FUZZ_CHECK(m->payload.size() == inner->payload.size() &&
             std::equal(inner->payload.begin(), inner->payload.end(), m->payload.data()));
  if (m->msgType == kMsgApprove) {
    // The daemon reads the window an approval names: none for an empty payload, else a
    // token of 1 to kWindowTokenMax bytes, or a refusal; the payload round-trips.
    auto w = windowFromApprovePayload(m->payload.view());
    if (w && !w->empty()) {
      FUZZ_CHECK(w->size() <= kWindowTokenMax);
      auto again = windowFromApprovePayload(asBytes(approvePayloadForWindow(*w)));
      FUZZ_CHECK(again && *again == *w);
    }
    if (w && w->empty()) FUZZ_CHECK(m->payload.empty());
  }
  FUZZ_CHECK(!decryptMessageFrame(frame, fuzz::messageKeys(), replay, seal, window).has_value());
  return 0;
}
