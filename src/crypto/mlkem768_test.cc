#include "crypto/mlkem768.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "crypto/keccak.h"
#include "crypto/mlkem768_paths_test.h"

namespace korvane::mlkem768 {
namespace {

using Bytes = std::vector<uint8_t>;

// Known-answer vectors (NIST ACVP ML-KEM-768 and C2SP modulus cases); see
// tests/data/mlkem/README.md for where each file comes from.
nlohmann::json loadVectors(const std::string& name) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/data/mlkem/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

Bytes hex(const nlohmann::json& value) {
  std::string s = value.get<std::string>();
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::stoi(s.substr(2 * i, 2), nullptr, 16);
  return out;
}

template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

std::string caseName(const nlohmann::json& v) {
  return v.value("release", std::string("cctv")) + " tcId " + std::to_string(v.value("tcId", -1));
}

// Every test of this suite runs on both implementations.
class MlKem768 : public PerImplementationTest {};
INSTANTIATE_TEST_SUITE_P(MlKem768Path, MlKem768, kEveryImplementation, implementationTestName);

TEST_P(MlKem768, KeyGenVectors) {
  auto vectors = loadVectors("mlkem768_keygen.json");
  ASSERT_EQ(vectors.size(), 75u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(caseName(v));
    Bytes seed = hex(v["d"]), z = hex(v["z"]), ek = hex(v["ek"]), dk = hex(v["dk"]);
    seed.insert(seed.end(), z.begin(), z.end());

    auto key = DecapsulationKey::fromSeed(seed);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(bytesOf(key->encapsulationKey()), ek);
    EXPECT_EQ(bytesOf(key->bytes()), dk);
    ASSERT_TRUE(key->seed().has_value());
    EXPECT_EQ(bytesOf(*key->seed()), seed);

    // The expanded encoding parses back to the same key, without its seed.
    auto parsed = DecapsulationKey::fromBytes(dk);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(bytesOf(parsed->encapsulationKey()), ek);
    EXPECT_EQ(bytesOf(parsed->bytes()), dk);
    ASSERT_FALSE(parsed->seed().has_value());
    EXPECT_EQ(parsed->seed().error().code, CryptoErrc::kNoSeed);
  }
}

TEST_P(MlKem768, EncapsulationVectors) {
  auto vectors = loadVectors("mlkem768_encap.json");
  ASSERT_EQ(vectors.size(), 75u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(caseName(v));
    Bytes m = hex(v["m"]);
    auto result = encapsulateInternal(hex(v["ek"]), std::span<const uint8_t, 32>(m.data(), 32));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(bytesOf(result->ciphertext), hex(v["c"]));
    EXPECT_EQ(bytesOf(result->sharedKey), hex(v["k"]));
  }
}

TEST_P(MlKem768, DecapsulationVectorsIncludingImplicitRejection) {
  auto vectors = loadVectors("mlkem768_decap.json");
  ASSERT_EQ(vectors.size(), 30u);
  int rejections = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE(caseName(v));
    Bytes dk = hex(v["dk"]), c = hex(v["c"]), k = hex(v["k"]);
    auto key = DecapsulationKey::fromBytes(dk);
    ASSERT_TRUE(key.has_value());
    auto shared = key->decapsulate(c);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(bytesOf(*shared), k);

    // A rejected ciphertext yields J(z || c) and nothing else.
    Bytes zc(dk.end() - 32, dk.end());
    zc.insert(zc.end(), c.begin(), c.end());
    Bytes j(32);
    shake256(zc, j);
    EXPECT_EQ(j == k, v["rejected"].get<bool>());
    rejections += v["rejected"].get<bool>();
  }
  EXPECT_EQ(rejections, 15);
}

TEST_P(MlKem768, KeyCheckVectors) {
  auto vectors = loadVectors("mlkem768_keycheck.json");
  ASSERT_EQ(vectors.size(), 20u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(caseName(v));
    bool pass = v["testPassed"].get<bool>();
    if (v["function"] == "encapsulationKeyCheck") {
      Bytes ek = hex(v["ek"]);
      EXPECT_EQ(isValidEncapsulationKey(ek), pass);
      auto result = encapsulate(ek);
      EXPECT_EQ(result.has_value(), pass);
      if (!pass) {
        EXPECT_EQ(result.error().code, CryptoErrc::kBadKeyLength);
      }
    } else {
      ASSERT_EQ(v["function"], "decapsulationKeyCheck");
      auto key = DecapsulationKey::fromBytes(hex(v["dk"]));
      EXPECT_EQ(key.has_value(), pass);
      if (!pass) {
        EXPECT_EQ(key.error().code, CryptoErrc::kInvalidKey);
      }
    }
  }
}

// The 12-bit value at position `index` of an encoded key (ByteDecode_12 order).
uint16_t coefficientAt(const Bytes& ek, size_t index) {
  size_t bit = 12 * index;
  uint32_t pair = ek[bit / 8] | (ek[bit / 8 + 1] << 8);
  return (pair >> (bit % 8)) & 0xFFF;
}

void setCoefficient(Bytes& ek, size_t index, uint16_t value) {
  size_t bit = 12 * index;
  uint32_t pair = ek[bit / 8] | (ek[bit / 8 + 1] << 8);
  pair = (pair & ~(0xFFFu << (bit % 8))) | (uint32_t{value} << (bit % 8));
  ek[bit / 8] = static_cast<uint8_t>(pair);
  ek[bit / 8 + 1] = static_cast<uint8_t>(pair >> 8);
}

TEST_P(MlKem768, ModulusCheckVectors) {
  auto vectors = loadVectors("mlkem768_ek_modulus.json");
  ASSERT_EQ(vectors.size(), 12u);
  for (const auto& v : vectors) {
    size_t index = v["index"].get<size_t>();
    SCOPED_TRACE(index);
    Bytes ek = hex(v["ek"]);
    ASSERT_EQ(coefficientAt(ek, index), v["value"].get<uint16_t>());

    EXPECT_FALSE(isValidEncapsulationKey(ek));
    Bytes m(32, 7);
    auto result = encapsulateInternal(ek, std::span<const uint8_t, 32>(m.data(), 32));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, CryptoErrc::kInvalidKey);

    // That one coefficient is the whole reason: reduced mod q, the key is accepted.
    setCoefficient(ek, index, coefficientAt(ek, index) % kQ);
    EXPECT_TRUE(isValidEncapsulationKey(ek));
    EXPECT_TRUE(encapsulateInternal(ek, std::span<const uint8_t, 32>(m.data(), 32)).has_value());
  }
}

TEST_P(MlKem768, InputsOfWrongLengthAreErrors) {
  auto key = DecapsulationKey::fromSeed(Bytes(kSeedSize, 1));
  ASSERT_TRUE(key.has_value());
  Bytes m(32, 2);
  std::span<const uint8_t, 32> mSpan(m.data(), 32);
  Bytes ek = bytesOf(key->encapsulationKey());
  Bytes dk = bytesOf(key->bytes());

  for (size_t n : {size_t{0}, kSeedSize - 1, kSeedSize + 1}) {
    EXPECT_EQ(DecapsulationKey::fromSeed(Bytes(n)).error().code, CryptoErrc::kBadKeyLength) << n;
  }
  for (size_t n : {size_t{0}, kDecapsulationKeySize - 1, kDecapsulationKeySize + 1}) {
    Bytes resized = dk;
    resized.resize(n);
    EXPECT_EQ(DecapsulationKey::fromBytes(resized).error().code, CryptoErrc::kBadKeyLength) << n;
  }
  for (size_t n : {size_t{0}, kEncapsulationKeySize - 1, kEncapsulationKeySize + 1}) {
    Bytes resized = ek;
    resized.resize(n);
    EXPECT_FALSE(isValidEncapsulationKey(resized)) << n;
    EXPECT_EQ(encapsulateInternal(resized, mSpan).error().code, CryptoErrc::kBadKeyLength) << n;
  }
  auto enc = encapsulateInternal(ek, mSpan);
  ASSERT_TRUE(enc.has_value());
  for (size_t n : {size_t{0}, kCiphertextSize - 1, kCiphertextSize + 1}) {
    Bytes c = bytesOf(enc->ciphertext);
    c.resize(n);
    auto shared = key->decapsulate(c);
    ASSERT_FALSE(shared.has_value()) << n;
    EXPECT_EQ(shared.error().code, CryptoErrc::kBadInputLength);
  }
}

TEST_P(MlKem768, GeneratedKeysWorkAndDiffer) {
  auto a = DecapsulationKey::generate();
  auto b = DecapsulationKey::generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->encapsulationKey(), b->encapsulationKey());
  auto enc = encapsulate(a->encapsulationKey());
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(a->decapsulate(enc->ciphertext).value(), enc->sharedKey);
  EXPECT_NE(b->decapsulate(enc->ciphertext).value(), enc->sharedKey);
  // A key rebuilt from its stored seed is the same key.
  auto again = DecapsulationKey::fromSeed(a->seed().value());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes(), a->bytes());
}

TEST_P(MlKem768, MoveKeepsTheKeyAndWipesTheSource) {
  auto made = DecapsulationKey::fromSeed(Bytes(kSeedSize, 3));
  ASSERT_TRUE(made.has_value());
  DecapsulationKeyBytes before = made->bytes();
  DecapsulationKey moved = std::move(*made);
  EXPECT_EQ(moved.bytes(), before);
  Seed seed;
  seed.fill(3);
  EXPECT_EQ(moved.seed().value(), seed);
  EXPECT_EQ(made->bytes(), DecapsulationKeyBytes{});
  EXPECT_FALSE(made->seed().has_value());
}

// Thousands of seeded key generations, encapsulations and decapsulations (genuine and with one
// flipped ciphertext bit), all hashed into one digest. Inputs come from SHAKE128 of a fixed label
// so the run is the same everywhere.
//
// The pinned digest was recorded from this implementation only after every known-answer vector
// above passed (no second implementation is at hand to produce it independently); it guards
// against later drift in any path the vectors do not reach.
TEST_P(MlKem768, AccumulatedRoundTrips) {
  constexpr int kCases = 3000;
  constexpr std::string_view kLabel = "korvane mlkem768 accumulated round trips";
  Shake128 inputs;
  inputs.absorb(std::span(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()));
  Sha3_256 digest;

  for (int i = 0; i < kCases; ++i) {
    Seed seed;
    std::array<uint8_t, 32> m;
    std::array<uint8_t, 2> flip;
    inputs.squeeze(seed);
    inputs.squeeze(m);
    inputs.squeeze(flip);

    auto key = DecapsulationKey::fromSeed(seed);
    ASSERT_TRUE(key.has_value());
    auto enc = encapsulateInternal(key->encapsulationKey(), m);
    ASSERT_TRUE(enc.has_value());
    auto shared = key->decapsulate(enc->ciphertext);
    ASSERT_EQ(shared.value(), enc->sharedKey) << i;

    Ciphertext corrupted = enc->ciphertext;
    corrupted[(flip[0] | flip[1] << 8) % kCiphertextSize] ^= uint8_t(1 << (flip[1] >> 5));
    auto rejected = key->decapsulate(corrupted);
    ASSERT_TRUE(rejected.has_value());
    ASSERT_NE(*rejected, enc->sharedKey) << i;

    digest.absorb(key->encapsulationKey());
    digest.absorb(enc->ciphertext);
    digest.absorb(enc->sharedKey);
    digest.absorb(*rejected);
  }
  auto d = digest.finish();
  std::string got;
  for (uint8_t b : d) got += "0123456789abcdef"[b >> 4], got += "0123456789abcdef"[b & 15];
  EXPECT_EQ(got, "2ce18e28100043848220653f4cdcf42c560f4633de9cab26f641e25e930e59c2");
}

// Restores the implementation chosen before a test that switches between them.
class RestoreImplementation {
 public:
  ~RestoreImplementation() { selectImplementation(saved_); }

 private:
  Implementation saved_ = activeImplementation();
};

template <typename Operation>
auto runOn(Implementation impl, Operation&& operation) {
  EXPECT_TRUE(selectImplementation(impl));
  return operation();
}

// Random seeds, messages and ciphertexts through both implementations: keys, ciphertexts, shared
// keys, rejection keys and key-check verdicts must be the same bytes, also when a key made on one
// path is used on the other (the expanded key has one layout for both).
TEST(MlKem768Paths, BothImplementationsAgreeOnRandomInputs) {
  if (!isImplementationAvailable(Implementation::kAvx2)) GTEST_SKIP() << "no AVX2 here";
  RestoreImplementation restore;
  constexpr auto kPortable = Implementation::kPortable, kAvx2 = Implementation::kAvx2;
  std::mt19937 rng(203);
  auto randomBytes = [&](auto& bytes) {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  };

  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    Seed seed;
    std::array<uint8_t, 32> m;
    randomBytes(seed);
    randomBytes(m);
    auto portableKey = runOn(kPortable, [&] { return DecapsulationKey::fromSeed(seed); });
    auto vectorKey = runOn(kAvx2, [&] { return DecapsulationKey::fromSeed(seed); });
    ASSERT_TRUE(portableKey.has_value() && vectorKey.has_value());
    ASSERT_EQ(portableKey->encapsulationKey(), vectorKey->encapsulationKey());
    for (auto impl : {kPortable, kAvx2}) {
      ASSERT_EQ(runOn(impl, [&] { return vectorKey->bytes(); }), portableKey->bytes());
    }
    const EncapsulationKeyBytes& ek = portableKey->encapsulationKey();

    auto portableEnc = runOn(kPortable, [&] { return encapsulateInternal(ek, m); });
    auto vectorEnc = runOn(kAvx2, [&] { return encapsulateInternal(ek, m); });
    ASSERT_TRUE(portableEnc.has_value() && vectorEnc.has_value());
    ASSERT_EQ(vectorEnc->ciphertext, portableEnc->ciphertext);
    ASSERT_EQ(vectorEnc->sharedKey, portableEnc->sharedKey);

    // The genuine ciphertext, one with a bit flipped, and random bytes, each decapsulated with
    // both keys on both paths.
    Ciphertext flipped = portableEnc->ciphertext, noise;
    flipped[rng() % kCiphertextSize] ^= static_cast<uint8_t>(1 << (rng() % 8));
    randomBytes(noise);
    for (const Ciphertext* c : {&portableEnc->ciphertext, &flipped, &noise}) {
      SharedKey expected = runOn(kPortable, [&] { return portableKey->decapsulate(*c); }).value();
      for (auto impl : {kPortable, kAvx2}) {
        for (const DecapsulationKey* key : {&*portableKey, &*vectorKey}) {
          ASSERT_EQ(runOn(impl, [&] { return key->decapsulate(*c); }).value(), expected);
        }
      }
      EXPECT_EQ(expected == portableEnc->sharedKey, c == &portableEnc->ciphertext);
    }

    // The encoded key parses to the same key on both paths.
    DecapsulationKeyBytes dk = portableKey->bytes();
    auto parsed = runOn(kAvx2, [&] { return DecapsulationKey::fromBytes(dk); });
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(runOn(kAvx2, [&] { return parsed->decapsulate(flipped); }).value(),
              runOn(kPortable, [&] { return portableKey->decapsulate(flipped); }).value());

    // The modulus check: one coefficient raised to q or above at a random place, and random
    // bytes (whose 768 values are almost never all below q).
    std::vector<uint8_t> badKey(ek.begin(), ek.end());
    size_t bit = 12 * (rng() % (kK * kN));
    uint32_t pair = badKey[bit / 8] | (badKey[bit / 8 + 1] << 8);
    uint32_t value = kQ + rng() % (4096 - kQ);
    pair = (pair & ~(0xFFFu << (bit % 8))) | (value << (bit % 8));
    badKey[bit / 8] = static_cast<uint8_t>(pair);
    badKey[bit / 8 + 1] = static_cast<uint8_t>(pair >> 8);
    EncapsulationKeyBytes noiseKey;
    randomBytes(noiseKey);
    for (auto impl : {kPortable, kAvx2}) {
      EXPECT_TRUE(runOn(impl, [&] { return isValidEncapsulationKey(ek); }));
      EXPECT_FALSE(runOn(impl, [&] { return isValidEncapsulationKey(badKey); }));
      auto refused = runOn(impl, [&] { return encapsulateInternal(badKey, m); });
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, CryptoErrc::kInvalidKey);
      EXPECT_EQ(runOn(impl, [&] { return isValidEncapsulationKey(noiseKey); }),
                runOn(kPortable, [&] { return isValidEncapsulationKey(noiseKey); }));
    }
  }
}

TEST(MlKem768Dispatch, SelectingAnImplementation) {
  RestoreImplementation restore;
  EXPECT_TRUE(isImplementationAvailable(Implementation::kPortable));
  EXPECT_TRUE(selectImplementation(Implementation::kPortable));
  EXPECT_EQ(activeImplementation(), Implementation::kPortable);
  bool avx2 = isImplementationAvailable(Implementation::kAvx2);
  EXPECT_EQ(selectImplementation(Implementation::kAvx2), avx2);
  // Refused where it cannot run, and then nothing changes.
  EXPECT_EQ(activeImplementation(), avx2 ? Implementation::kAvx2 : Implementation::kPortable);
}

// The choice at first use, in a fresh process each time (the death-test child re-runs this test
// alone, so nothing has made the choice before it): AVX2 where available, unless
// KORVANE_MLKEM_PORTABLE=1.
TEST(MlKem768Dispatch, FirstUseHonoursThePortableSwitch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int avx2 = isImplementationAvailable(Implementation::kAvx2) ? 1 : 0;
  auto firstChoice = [] { std::exit(activeImplementation() == Implementation::kAvx2 ? 1 : 0); };
  const char* saved = std::getenv("KORVANE_MLKEM_PORTABLE");
  std::string savedValue = saved != nullptr ? saved : "";

  struct Case {
    const char* value;  // nullptr: unset
    int expected;
  };
  for (const Case& c : {Case{nullptr, avx2}, Case{"1", 0}, Case{"0", avx2}, Case{"yes", avx2}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv("KORVANE_MLKEM_PORTABLE", c.value, 1);
    } else {
      unsetenv("KORVANE_MLKEM_PORTABLE");
    }
    EXPECT_EXIT(firstChoice(), testing::ExitedWithCode(c.expected), "");
  }
  if (saved != nullptr) {
    setenv("KORVANE_MLKEM_PORTABLE", savedValue.c_str(), 1);
  } else {
    unsetenv("KORVANE_MLKEM_PORTABLE");
  }
}

}  // namespace
}  // namespace korvane::mlkem768
