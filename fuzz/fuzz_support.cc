#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

#include "crypto/aead.h"
#include "crypto/mlkem768.h"
#include "logging/logging.h"
#include "message/frame_open.h"
#include "store/device_registry.h"
#include "store/server_keys.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "wire/message_frame.h"
#include "wire/protocol.h"

namespace korvane::fuzz {

namespace {

constexpr std::array<std::uint8_t, 32> kEncapsRandomness = {
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
    0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};
constexpr std::array<std::uint8_t, aead::kNonceSize> kFrameNonce = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};

std::array<std::uint8_t, 32> deviceKeyBytes() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

std::array<std::uint8_t, mlkem768::kSeedSize> serverSeed() {
  std::array<std::uint8_t, mlkem768::kSeedSize> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return s;
}

[[noreturn]] void setupFailed(const std::string& what) {
  std::fprintf(stderr, "fuzz set-up failed: %s\n", what.c_str());
  std::abort();
}

// The fixed world, made once by setUpMessageWorld and never destroyed.
std::optional<ServerKeys>& serverKeysStore() {
  static std::optional<ServerKeys> keys;
  return keys;
}
DeviceRegistry*& registryStore() {
  static DeviceRegistry* registry = nullptr;
  return registry;
}

}  // namespace

Result<std::size_t> MemReader::read(std::uint8_t* buf, std::size_t n) {
  std::size_t take = std::min(n, data_.size() - pos_);
  if (chunk_ != 0) take = std::min(take, chunk_);
  std::copy_n(data_.data() + pos_, take, buf);
  pos_ += take;
  return take;
}

void silenceLogs() {
  static NullWriter sink;
  redirectLogOutput(&sink);
}

ByteView fixedDeviceKey() {
  static const auto k = deviceKeyBytes();
  return k;
}

ByteView fixedServerPub() { return serverKeysStore()->kyberPub; }

MessageKeys messageKeys() { return MessageKeys{&*serverKeysStore(), *registryStore()}; }

void setUpMessageWorld() {
  static bool done = false;
  if (done) return;
  done = true;
  silenceLogs();

  // The devices file lives in a private folder; only the registry reads it, once.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/korvane-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) setupFailed("mkdtemp");
  const std::string devicesPath = tmpl + "/devices.json";
  {
    std::ofstream out(devicesPath);
    out << R"({"devices":[{"id":")" << kDeviceId << R"(","key_hex":")"
        << hexEncode(fixedDeviceKey()) << R"("}]})";
  }

  const auto seed = serverSeed();
  auto dk = mlkem768::DecapsulationKey::fromSeed(seed);
  if (!dk) setupFailed("server key from seed");
  ServerKeysRecord keys;
  keys.kyberPub = base64StdEncode(dk->encapsulationKey());
  const std::string seedB64 = base64StdEncode(seed);
  keys.kyberPriv = SecretString(seedB64.data(), seedB64.size());
  auto made = materializeServerKeys(keys, "fuzz");
  if (!made) setupFailed(made.error().text());
  serverKeysStore().emplace(std::move(*made));
  registryStore() = new DeviceRegistry(devicesPath, false);
  if (auto st = registryStore()->reloadDevicesFromDisk(); !st) setupFailed(st.error().text());
  ::unlink(devicesPath.c_str());
  ::rmdir(tmpl.c_str());

  // Messages carry kFixedNow (or close to it) as their timestamp.
  testclock::freeze();
  testclock::advance(std::chrono::seconds(kFixedNow - unixNow()));
}

const FixedOuter& fixedOuter() {
  static const FixedOuter outer = [] {
    setUpMessageWorld();
    auto enc = mlkem768::encapsulateInternal(fixedServerPub(), kEncapsRandomness);
    if (!enc) setupFailed("encapsulate");
    FixedOuter o;
    o.header = outerFrameHeader(kDeviceId);
    o.header.insert(o.header.end(), enc->ciphertext.begin(), enc->ciphertext.end());
    auto key = deriveAEADKey(fixedDeviceKey(), enc->sharedKey);
    if (!key) setupFailed("derive key");
    o.key = std::move(*key);
    return o;
  }();
  return outer;
}

const FixedOuterV4& fixedOuterV4() {
  static const FixedOuterV4 outer = [] {
    setUpMessageWorld();
    auto enc = mlkem768::encapsulateInternal(fixedServerPub(), kEncapsRandomness);
    if (!enc) setupFailed("encapsulate");
    FixedOuterV4 o;
    o.header = outerFrameHeader(kDeviceId, kOuterVersionV4);
    o.header.insert(o.header.end(), enc->ciphertext.begin(), enc->ciphertext.end());
    auto keys = deriveMessageKeysV4(fixedDeviceKey(), enc->sharedKey);
    if (!keys) setupFailed("derive keys");
    o.toDaemon = std::move(keys->toDaemon);
    o.toPhone = std::move(keys->toPhone);
    return o;
  }();
  return outer;
}

Bytes sealFixedFrameV4(ByteView plaintext) {
  const FixedOuterV4& o = fixedOuterV4();
  auto sealed =
      aead::seal(o.toDaemon.view(), kFrameNonce, plaintext, requestAssociatedDataV4(o.header));
  if (!sealed) setupFailed("seal");
  Bytes frame = o.header;
  frame.insert(frame.end(), kFrameNonce.begin(), kFrameNonce.end());
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return frame;
}

ByteView fixedFrameNonce() { return kFrameNonce; }

Bytes sealFixedFrame(ByteView plaintext) {
  const FixedOuter& o = fixedOuter();
  auto sealed = aead::seal(o.key.view(), kFrameNonce, plaintext, o.header);
  if (!sealed) setupFailed("seal");
  Bytes frame = o.header;
  frame.insert(frame.end(), kFrameNonce.begin(), kFrameNonce.end());
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  return frame;
}

}  // namespace korvane::fuzz
