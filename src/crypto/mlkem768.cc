#include "crypto/mlkem768.h"

#include <algorithm>

#include "crypto/constant_time.h"
#include "crypto/keccak.h"
#include "crypto/mlkem768_encoding.h"
#include "crypto/random.h"
#include "crypto/wipe.h"

namespace korvane::mlkem768 {
namespace {

// Offsets of the parts of the 2400-byte decapsulation key.
constexpr size_t kDkEkOffset = kPkeDecryptionKeySize;
constexpr size_t kDkHashOffset = kDkEkOffset + kEncapsulationKeySize;
constexpr size_t kDkZOffset = kDkHashOffset + 32;

constexpr CryptoError kErrSeedLength{CryptoErrc::kBadKeyLength, "mlkem768: invalid seed length"};
constexpr CryptoError kErrEkLength{CryptoErrc::kBadKeyLength,
                                   "mlkem768: invalid encapsulation key length"};
constexpr CryptoError kErrEkModulus{CryptoErrc::kInvalidKey,
                                    "mlkem768: encapsulation key coefficient out of range"};
constexpr CryptoError kErrDkLength{CryptoErrc::kBadKeyLength,
                                   "mlkem768: invalid decapsulation key length"};
constexpr CryptoError kErrDkHash{CryptoErrc::kInvalidKey,
                                 "mlkem768: decapsulation key hash check failed"};
constexpr CryptoError kErrCiphertextLength{CryptoErrc::kBadInputLength,
                                           "mlkem768: invalid ciphertext length"};
constexpr CryptoError kErrNoSeed{CryptoErrc::kNoSeed,
                                 "mlkem768: decapsulation key was not made from a seed"};

// (K, r) = G(m || H(ek)), FIPS 203 Algorithm 17 line 1 and Algorithm 18 line 7.
std::array<uint8_t, 64> hashMessageAndKey(std::span<const uint8_t, 32> m,
                                          std::span<const uint8_t, 32> ekHash) {
  Sha3_512 g;
  g.absorb(m);
  g.absorb(ekHash);
  return g.finish();
}

}  // namespace

Encapsulation::~Encapsulation() { wipe(sharedKey); }

void DecapsulationKey::expandFromSeed(std::span<const uint8_t, 32> d,
                                      std::span<const uint8_t, 32> z) {
  // KeyGen_internal, Algorithm 16: ek = ek_PKE, dk = dk_PKE || ek || H(ek) || z.
  pkeKeyGen(d, pkeEk_, pkeDk_);
  encodePkeEncryptionKey(pkeEk_, ek_);
  h_ = sha3_256(ek_);
  std::copy(z.begin(), z.end(), z_.begin());
  std::copy(d.begin(), d.end(), d_.begin());
  hasSeed_ = true;
}

std::expected<DecapsulationKey, CryptoError> DecapsulationKey::fromSeed(
    std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return std::unexpected(kErrSeedLength);
  DecapsulationKey key;
  key.expandFromSeed(seed.first<32>(), seed.subspan<32, 32>());
  return key;
}

std::expected<DecapsulationKey, CryptoError> DecapsulationKey::generate() {
  Seed seed;
  if (auto ok = randomBytes(seed); !ok) return std::unexpected(ok.error());
  auto key = fromSeed(seed);
  wipe(seed);
  return key;
}

std::expected<DecapsulationKey, CryptoError> DecapsulationKey::fromBytes(
    std::span<const uint8_t> dk) {
  // Decapsulation key check, FIPS 203 section 7.3: length, then H(ek) against the stored hash.
  // The hash is of public data, so an ordinary comparison is fine.
  if (dk.size() != kDecapsulationKeySize) return std::unexpected(kErrDkLength);
  auto ek = dk.subspan<kDkEkOffset, kEncapsulationKeySize>();
  auto storedHash = dk.subspan<kDkHashOffset, 32>();
  auto hash = sha3_256(ek);
  if (!std::equal(hash.begin(), hash.end(), storedHash.begin())) {
    return std::unexpected(kErrDkHash);
  }
  DecapsulationKey key;
  if (!parsePkeEncryptionKey(ek, key.pkeEk_)) return std::unexpected(kErrEkModulus);
  key.pkeDk_ = parsePkeDecryptionKey(dk.first<kPkeDecryptionKeySize>());
  std::copy(ek.begin(), ek.end(), key.ek_.begin());
  key.h_ = hash;
  auto z = dk.subspan<kDkZOffset, 32>();
  std::copy(z.begin(), z.end(), key.z_.begin());
  return key;
}

DecapsulationKey::DecapsulationKey(DecapsulationKey&& other) noexcept { *this = std::move(other); }

DecapsulationKey& DecapsulationKey::operator=(DecapsulationKey&& other) noexcept {
  if (this != &other) {
    pkeEk_ = other.pkeEk_;
    pkeDk_ = other.pkeDk_;
    ek_ = other.ek_;
    h_ = other.h_;
    z_ = other.z_;
    d_ = other.d_;
    hasSeed_ = other.hasSeed_;
    other.wipeAll();
  }
  return *this;
}

DecapsulationKey::~DecapsulationKey() { wipeAll(); }

void DecapsulationKey::wipeAll() {
  wipe(pkeEk_);
  wipe(pkeDk_);
  wipe(ek_);
  wipe(h_);
  wipe(z_);
  wipe(d_);
  hasSeed_ = false;
}

std::expected<Seed, CryptoError> DecapsulationKey::seed() const {
  if (!hasSeed_) return std::unexpected(kErrNoSeed);
  Seed seed;
  std::copy(d_.begin(), d_.end(), seed.begin());
  std::copy(z_.begin(), z_.end(), seed.begin() + 32);
  return seed;
}

DecapsulationKeyBytes DecapsulationKey::bytes() const {
  DecapsulationKeyBytes out;
  encodePkeDecryptionKey(pkeDk_, std::span(out).first<kPkeDecryptionKeySize>());
  std::copy(ek_.begin(), ek_.end(), out.begin() + kDkEkOffset);
  std::copy(h_.begin(), h_.end(), out.begin() + kDkHashOffset);
  std::copy(z_.begin(), z_.end(), out.begin() + kDkZOffset);
  return out;
}

std::expected<SharedKey, CryptoError> DecapsulationKey::decapsulate(
    std::span<const uint8_t> ciphertext) const {
  // Ciphertext type check (FIPS 203 section 7.3); the key was checked when it was built.
  if (ciphertext.size() != kCiphertextSize) return std::unexpected(kErrCiphertextLength);
  std::span<const uint8_t, kCiphertextSize> c(ciphertext.data(), kCiphertextSize);

  // Decaps_internal, Algorithm 18.
  std::array<uint8_t, 32> mPrime;
  pkeDecrypt(pkeDk_, c, mPrime);
  std::array<uint8_t, 64> kr = hashMessageAndKey(mPrime, h_);  // (K', r')
  SharedKey kBar;                                              // J(z || c)
  Shake256 j;
  j.absorb(z_);
  j.absorb(c);
  j.squeeze(kBar);
  Ciphertext cPrime;
  pkeEncrypt(pkeEk_, mPrime, std::span(kr).subspan<32, 32>(), cPrime);

  // Whether c was genuine must not show in timing: select K' or K-bar with a mask.
  uint8_t genuine = constantTimeEqualMask(c, cPrime);
  SharedKey key;
  constantTimeSelect(genuine, std::span(kr).first<32>(), kBar, key);
  wipe(mPrime);
  wipe(kr);
  wipe(kBar);
  wipe(cPrime);
  return key;
}

bool isValidEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  NttElement scratch;
  for (size_t i = 0; i < kK; ++i) {
    auto poly = ek.subspan(i * kEncodedPolySize).first<kEncodedPolySize>();
    if (!byteDecode12Checked(poly, scratch)) return false;
  }
  return true;
}

std::expected<Encapsulation, CryptoError> encapsulateInternal(std::span<const uint8_t> ek,
                                                              std::span<const uint8_t, 32> m) {
  // Encapsulation key check (FIPS 203 section 7.2), folded into decoding t-hat.
  if (ek.size() != kEncapsulationKeySize) return std::unexpected(kErrEkLength);
  std::span<const uint8_t, kEncapsulationKeySize> ekFixed(ek.data(), kEncapsulationKeySize);
  PkeEncryptionKey pkeEk;
  if (!parsePkeEncryptionKey(ekFixed, pkeEk)) return std::unexpected(kErrEkModulus);

  // Encaps_internal, Algorithm 17.
  std::array<uint8_t, 32> ekHash = sha3_256(ekFixed);
  std::array<uint8_t, 64> kr = hashMessageAndKey(m, ekHash);  // (K, r)
  Encapsulation out;
  pkeEncrypt(pkeEk, m, std::span(kr).subspan<32, 32>(), out.ciphertext);
  std::copy_n(kr.begin(), kSharedKeySize, out.sharedKey.begin());
  wipe(kr);
  return out;
}

std::expected<Encapsulation, CryptoError> encapsulate(std::span<const uint8_t> ek) {
  std::array<uint8_t, kMessageSize> m;
  if (auto ok = randomBytes(m); !ok) return std::unexpected(ok.error());
  auto result = encapsulateInternal(ek, m);
  wipe(m);
  return result;
}

}  // namespace korvane::mlkem768
