#include "crypto/mlkem768.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/keccak.h"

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

TEST(MlKem768, KeyGenVectors) {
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

TEST(MlKem768, EncapsulationVectors) {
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

TEST(MlKem768, DecapsulationVectorsIncludingImplicitRejection) {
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

TEST(MlKem768, KeyCheckVectors) {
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

TEST(MlKem768, ModulusCheckVectors) {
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

TEST(MlKem768, InputsOfWrongLengthAreErrors) {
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

TEST(MlKem768, GeneratedKeysWorkAndDiffer) {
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

TEST(MlKem768, MoveKeepsTheKeyAndWipesTheSource) {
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
TEST(MlKem768, AccumulatedRoundTrips) {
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

}  // namespace
}  // namespace korvane::mlkem768
