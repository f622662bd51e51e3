// The devices file as the daemon reads it at start-up and after every pairing. The first
// input byte chooses the form: bit 0 seals the rest of the input as the plaintext of a
// sealed file (fixed devices key, fixed nonce), so the JSON inside the seal is explored
// too; otherwise the rest is the file as it lies on disk. Bit 1 sets
// require_sealed_device_store.
//
// The devices key comes from the keyring in the daemon. Here the keyring lookup is
// replaced at link time: this file defines getOrCreateDevicesKey, so the linker takes it
// instead of the keyring client from the store library.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "crypto/aead.h"
#include "fuzz_support.h"
#include "store/devices_keyring.h"
#include "store/devices_load.h"
#include "util/encoding.h"
#include "wire/protocol.h"

using namespace korvane;

namespace {

constexpr std::array<std::uint8_t, aead::kNonceSize> kNonce = {
    9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6};

ByteView fixedDevicesKey() {
  static const auto k = [] {
    std::array<std::uint8_t, 32> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x30 + i);
    return b;
  }();
  return k;
}

const std::string& filePath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                       "/korvane-fuzz-devices-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    return tmpl;
  }();
  return path;
}

std::string sealedFile(ByteView plaintext) {
  auto ct = aead::seal(fixedDevicesKey(), kNonce, plaintext, asBytes(devicesFileLabel));
  FUZZ_CHECK(ct.has_value());
  SealedDevicesFileV1 w;
  w.v = sealedDevicesVersion;
  w.alg = std::string(sealedDevicesAlg);
  w.nonceB64 = base64StdEncode(kNonce);
  w.ctB64 = base64StdEncode(*ct);
  auto text = marshalSealedDevicesFile(w);
  FUZZ_CHECK(text.has_value());
  return *text;
}

}  // namespace

namespace korvane {
Result<SecretBytes> getOrCreateDevicesKey() { return SecretBytes(fixedDevicesKey()); }
}  // namespace korvane

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceLogs();
  (void)filePath();  // made before the handler, so destroyed after it has run
  std::atexit([] { ::unlink(filePath().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool seal = (data[0] & 1) != 0;
  const bool requireSealed = (data[0] & 2) != 0;
  const ByteView body(data + 1, size - 1);
  const std::string content = seal ? sealedFile(body) : std::string(asText(body));
  {
    std::ofstream out(filePath(), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    FUZZ_CHECK(out.good());
  }
  auto table = loadDevicesFromDisk(filePath(), requireSealed);
  if (!table) {
    FUZZ_CHECK(!table.error().text().empty());
    return 0;
  }
  // Accepted: a usable table, and a plaintext file only where plaintext is allowed.
  FUZZ_CHECK(!table->empty());
  if (requireSealed) FUZZ_CHECK(recognizeSealedDevicesFile(content).has_value());
  for (const auto& [id, dev] : *table) {
    FUZZ_CHECK(!id.empty() && id == dev.id);
    FUZZ_CHECK(dev.staticKey != nullptr && dev.staticKey->size() == 32);
  }
  return 0;
}
