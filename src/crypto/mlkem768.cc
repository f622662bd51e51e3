#include "crypto/mlkem768.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "crypto/constant_time.h"
#include "crypto/cpu_features.h"
#include "crypto/keccak.h"
#include "crypto/random.h"
#include "crypto/wipe.h"

#ifdef KORVANE_HAVE_AVX2
#include "crypto/mlkem768_avx2.h"
#endif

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

// Decaps_internal, Algorithm 18, for a key checked and expanded when it was built.
void decapsulatePortable(const PkeEncryptionKey& ek, const PkeDecryptionKey& dk,
                         std::span<const uint8_t, 32> ekHash, std::span<const uint8_t, 32> z,
                         PkeCiphertextBytes c, std::span<uint8_t, 32> key) {
  std::array<uint8_t, 32> mPrime;
  pkeDecrypt(dk, c, mPrime);
  std::array<uint8_t, 64> kr = hashMessageAndKey(mPrime, ekHash);  // (K', r')
  SharedKey kBar;                                                  // J(z || c)
  Shake256 j;
  j.absorb(z);
  j.absorb(c);
  j.squeeze(kBar);
  Ciphertext cPrime;
  pkeEncrypt(ek, mPrime, std::span(kr).subspan<32, 32>(), cPrime);

  // Whether c was genuine must not show in timing: select K' or K-bar with a mask.
  uint8_t genuine = constantTimeEqualMask(c, cPrime);
  constantTimeSelect(genuine, std::span(kr).first<32>(), kBar, key);
  wipe(mPrime);
  wipe(kr);
  wipe(kBar);
  wipe(cPrime);
}

// The operations of one implementation: K-PKE, and Decaps_internal, whose hashing the AVX2 path
// schedules together with the re-encryption's.
struct Backend {
  void (*keyGen)(std::span<const uint8_t, 32>, PkeEncryptionKey&, PkeDecryptionKey&);
  void (*encodeEncryptionKey)(const PkeEncryptionKey&, std::span<uint8_t, kPkeEncryptionKeySize>);
  void (*encodeDecryptionKey)(const PkeDecryptionKey&, std::span<uint8_t, kPkeDecryptionKeySize>);
  bool (*encryptionKeyInRange)(PkeEncryptionKeyBytes);
  bool (*parseEncryptionKey)(PkeEncryptionKeyBytes, PkeEncryptionKey&);
  void (*parseDecryptionKey)(std::span<const uint8_t, kPkeDecryptionKeySize>, PkeDecryptionKey&);
  void (*encrypt)(const PkeEncryptionKey&, std::span<const uint8_t, 32>,
                  std::span<const uint8_t, 32>, std::span<uint8_t, kCiphertextSize>);
  void (*decapsulate)(const PkeEncryptionKey&, const PkeDecryptionKey&,
                      std::span<const uint8_t, 32>, std::span<const uint8_t, 32>,
                      PkeCiphertextBytes, std::span<uint8_t, 32>);
};

constexpr Backend kPortableBackend{
    &pkeKeyGen,
    &encodePkeEncryptionKey,
    &encodePkeDecryptionKey,
    &pkeEncryptionKeyInRange,
    &parsePkeEncryptionKey,
    [](std::span<const uint8_t, kPkeDecryptionKeySize> in, PkeDecryptionKey& dk) {
      PkeDecryptionKey parsed = parsePkeDecryptionKey(in);
      dk = parsed;
      wipe(parsed);
    },
    &pkeEncrypt,
    &decapsulatePortable,
};

#ifdef KORVANE_HAVE_AVX2
constexpr Backend kAvx2Backend{
    &avx2::pkeKeyGen,
    &avx2::encodePkeEncryptionKey,
    &avx2::encodePkeDecryptionKey,
    &avx2::pkeEncryptionKeyInRange,
    &avx2::parsePkeEncryptionKey,
    &avx2::parsePkeDecryptionKey,
    &avx2::pkeEncrypt,
    &avx2::decapsulate,
};
#endif

Implementation defaultImplementation() {
  if (!isImplementationAvailable(Implementation::kAvx2)) return Implementation::kPortable;
  const char* portable = std::getenv("KORVANE_MLKEM_PORTABLE");
  if (portable != nullptr && std::string_view(portable) == "1") return Implementation::kPortable;
  return Implementation::kAvx2;
}

std::atomic<Implementation>& activeSlot() {
  static std::atomic<Implementation> slot{defaultImplementation()};
  return slot;
}

// The AVX2 backend is only ever returned after cpuSupportsAvx2() said it may run.
const Backend& backend() {
#ifdef KORVANE_HAVE_AVX2
  if (activeSlot().load(std::memory_order_relaxed) == Implementation::kAvx2) return kAvx2Backend;
#endif
  return kPortableBackend;
}

}  // namespace

bool isImplementationAvailable(Implementation impl) {
  switch (impl) {
    case Implementation::kPortable:
      return true;
    case Implementation::kAvx2:
#ifdef KORVANE_HAVE_AVX2
      return cpuSupportsAvx2();
#else
      return false;
#endif
  }
  return false;
}

Implementation activeImplementation() { return activeSlot().load(std::memory_order_relaxed); }

bool selectImplementation(Implementation impl) {
  if (!isImplementationAvailable(impl)) return false;
  activeSlot().store(impl, std::memory_order_relaxed);
  return true;
}

const char* implementationName(Implementation impl) {
  return impl == Implementation::kAvx2 ? "avx2" : "portable";
}

Encapsulation::~Encapsulation() { wipe(sharedKey); }

void DecapsulationKey::expandFromSeed(std::span<const uint8_t, 32> d,
                                      std::span<const uint8_t, 32> z) {
  // KeyGen_internal, Algorithm 16: ek = ek_PKE, dk = dk_PKE || ek || H(ek) || z.
  const Backend& pke = backend();
  pke.keyGen(d, pkeEk_, pkeDk_);
  pke.encodeEncryptionKey(pkeEk_, ek_);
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
  const Backend& pke = backend();
  if (!pke.parseEncryptionKey(ek, key.pkeEk_)) return std::unexpected(kErrEkModulus);
  pke.parseDecryptionKey(dk.first<kPkeDecryptionKeySize>(), key.pkeDk_);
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
  backend().encodeDecryptionKey(pkeDk_, std::span(out).first<kPkeDecryptionKeySize>());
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

  // Built in the returned object itself: a local key converted into the result on return
  // would leave a copy of the shared secret on the stack that nobody wipes.
  std::expected<SharedKey, CryptoError> out(std::in_place);
  backend().decapsulate(pkeEk_, pkeDk_, h_, z_, c, *out);
  return out;
}

bool isValidEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  return backend().encryptionKeyInRange(ek.first<kEncapsulationKeySize>());
}

std::expected<Encapsulation, CryptoError> encapsulateInternal(std::span<const uint8_t> ek,
                                                              std::span<const uint8_t, 32> m) {
  // Encapsulation key check (FIPS 203 section 7.2), folded into decoding t-hat.
  if (ek.size() != kEncapsulationKeySize) return std::unexpected(kErrEkLength);
  std::span<const uint8_t, kEncapsulationKeySize> ekFixed(ek.data(), kEncapsulationKeySize);
  const Backend& pke = backend();
  PkeEncryptionKey pkeEk;
  if (!pke.parseEncryptionKey(ekFixed, pkeEk)) return std::unexpected(kErrEkModulus);

  // Encaps_internal, Algorithm 17.
  std::array<uint8_t, 32> ekHash = sha3_256(ekFixed);
  std::array<uint8_t, 64> kr = hashMessageAndKey(m, ekHash);  // (K, r)
  Encapsulation out;
  pke.encrypt(pkeEk, m, std::span(kr).subspan<32, 32>(), out.ciphertext);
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
