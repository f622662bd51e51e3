// ML-KEM-768 (FIPS 203): the key encapsulation that gives each message its shared secret.
//
// The daemon holds one DecapsulationKey, expanded once from its 64-byte seed, and decapsulates
// every message with it; the phone side encapsulates to the daemon's 1184-byte encapsulation key.
// Every FIPS 203 input check runs: encapsulation key length and modulus check before any
// encapsulation, ciphertext length before decapsulation, and the decapsulation key length and
// hash check when a 2400-byte decapsulation key is parsed.
//
// Returned shared keys, seeds and decapsulation-key encodings are secrets: the caller wipes them
// (sodium_memzero) when done. Encapsulation wipes its own shared key on destruction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/crypto_error.h"
#include "crypto/mlkem768_pke.h"

namespace korvane::mlkem768 {

inline constexpr size_t kEncapsulationKeySize = kPkeEncryptionKeySize;  // 1184
inline constexpr size_t kDecapsulationKeySize =
    kPkeDecryptionKeySize + kEncapsulationKeySize + 32 + 32;  // dk_PKE || ek || H(ek) || z: 2400
inline constexpr size_t kCiphertextSize = kCiphertextUSize + kCiphertextVSize;  // 1088
inline constexpr size_t kSharedKeySize = 32;
inline constexpr size_t kSeedSize = 64;  // d || z
inline constexpr size_t kMessageSize = 32;

static_assert(kDecapsulationKeySize == 2400 && kCiphertextSize == 1088);

using EncapsulationKeyBytes = std::array<uint8_t, kEncapsulationKeySize>;
using DecapsulationKeyBytes = std::array<uint8_t, kDecapsulationKeySize>;
using Ciphertext = std::array<uint8_t, kCiphertextSize>;
using SharedKey = std::array<uint8_t, kSharedKeySize>;
using Seed = std::array<uint8_t, kSeedSize>;

struct Encapsulation {
  Encapsulation() = default;
  Encapsulation(const Encapsulation&) = default;
  Encapsulation& operator=(const Encapsulation&) = default;
  ~Encapsulation();  // wipes sharedKey

  Ciphertext ciphertext{};
  SharedKey sharedKey{};
};

// The expanded key (about 9 KiB, held inline: no allocation can fail). Its const methods only
// read it, so one key may serve any number of connection threads at once.
class DecapsulationKey {
 public:
  // KeyGen_internal (Algorithm 16) from seed = d || z; an error only for a seed that is not
  // 64 bytes long.
  [[nodiscard]] static std::expected<DecapsulationKey, CryptoError> fromSeed(
      std::span<const uint8_t> seed);
  // ML-KEM.KeyGen (Algorithm 19): a fresh seed from the system random source.
  [[nodiscard]] static std::expected<DecapsulationKey, CryptoError> generate();
  // Parses the 2400-byte FIPS 203 encoding after the decapsulation key check (length, and
  // H(ek) matching the stored hash). The embedded ek must also pass the encapsulation key
  // check: a key no peer could encapsulate to is refused here rather than discovered later.
  // Such a key has no seed().
  [[nodiscard]] static std::expected<DecapsulationKey, CryptoError> fromBytes(
      std::span<const uint8_t> dk);

  // Moving copies the expanded key and wipes the source (the source stays a usable, all-zero
  // key rather than a dangling one). Copying is not offered: there is one owner of a secret key.
  DecapsulationKey(DecapsulationKey&& other) noexcept;
  DecapsulationKey& operator=(DecapsulationKey&& other) noexcept;
  DecapsulationKey(const DecapsulationKey&) = delete;
  DecapsulationKey& operator=(const DecapsulationKey&) = delete;
  ~DecapsulationKey();

  // d || z, the compact form to store; kNoSeed for a key parsed with fromBytes().
  [[nodiscard]] std::expected<Seed, CryptoError> seed() const;
  const EncapsulationKeyBytes& encapsulationKey() const { return ek_; }
  // The 2400-byte FIPS 203 encoding.
  DecapsulationKeyBytes bytes() const;

  // Decaps_internal (Algorithm 18) after the ciphertext length check, the only failure: a
  // ciphertext of the right length that was not made for this key yields the implicit-rejection
  // key J(z || c), indistinguishable from a real one to anyone without this key.
  [[nodiscard]] std::expected<SharedKey, CryptoError> decapsulate(
      std::span<const uint8_t> ciphertext) const;

 private:
  DecapsulationKey() = default;
  void expandFromSeed(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z);
  void wipeAll();

  // Precomputed once so decapsulation samples no matrix and hashes no key: the encryption key
  // with A-hat expanded (for the re-encryption check), s-hat in NTT form, and H(ek).
  PkeEncryptionKey pkeEk_{};
  PkeDecryptionKey pkeDk_{};
  EncapsulationKeyBytes ek_{};
  std::array<uint8_t, 32> h_{};  // H(ek)
  std::array<uint8_t, 32> z_{};  // implicit-rejection secret
  std::array<uint8_t, 32> d_{};  // key-generation seed, when known
  bool hasSeed_ = false;
};

// The two implementations of the arithmetic, sampling and encoding under this API; both give
// the same bytes for every input. AVX2 is chosen at first use when the processor and the
// operating system support it, unless the environment sets KORVANE_MLKEM_PORTABLE=1 (read once).
// Every operation reads the choice once, at its start.
enum class Implementation { kPortable, kAvx2 };

// Whether `impl` can run in this process (AVX2: built for x86-64 and supported here).
[[nodiscard]] bool isImplementationAvailable(Implementation impl);
[[nodiscard]] Implementation activeImplementation();
// Makes `impl` the implementation of every later operation in every thread; false, changing
// nothing, when it cannot run here. For tests and benchmarks that compare the two.
bool selectImplementation(Implementation impl);
// "portable" or "avx2", for reports.
[[nodiscard]] const char* implementationName(Implementation impl);

// The encapsulation key check (FIPS 203 section 7.2): length 1184 and every encoded
// coefficient below q.
[[nodiscard]] bool isValidEncapsulationKey(std::span<const uint8_t> ek);

// ML-KEM.Encaps (Algorithm 20): encapsulation key check, then fresh randomness from the system.
[[nodiscard]] std::expected<Encapsulation, CryptoError> encapsulate(std::span<const uint8_t> ek);

// Encaps_internal (Algorithm 17) with the caller's 32-byte randomness m, after the same check.
// For tests, and for callers that must reproduce a ciphertext.
[[nodiscard]] std::expected<Encapsulation, CryptoError> encapsulateInternal(
    std::span<const uint8_t> ek, std::span<const uint8_t, 32> m);

}  // namespace korvane::mlkem768
