// The register record a phone seals in the pairing exchange, as the daemon parses it once
// opened. Text in, record or error out; no input may throw or crash.
#include <cstdint>

#include "fuzz_support.h"
#include "wire/pairing.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reg = parsePairRegister(asText(ByteView(data, size)));
  if (reg) {
    FUZZ_CHECK(reg->deviceId.size() <= size && reg->deviceKeyHex.size() <= size);
  }
  return 0;
}
