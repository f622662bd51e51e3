// K-PKE, the public-key encryption scheme inside ML-KEM: KeyGen (Algorithm 13), Encrypt
// (Algorithm 14) and Decrypt (Algorithm 15).
//
// Keys are held expanded: the encryption key keeps A-hat already sampled from rho (the first
// half of Algorithm 14, done once per key instead of once per message), and the decryption key
// keeps s-hat decoded.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/mlkem768_ntt.h"

namespace korvane::mlkem768 {

struct PkeEncryptionKey {
  NttVector tHat;
  std::array<NttVector, kK> aHat;  // aHat[i][j] = SampleNTT(rho || j || i)
  std::array<uint8_t, 32> rho{};
};

struct PkeDecryptionKey {
  NttVector sHat;
};

using PkeEncryptionKeyBytes = std::span<const uint8_t, kPkeEncryptionKeySize>;
using PkeCiphertextBytes = std::span<const uint8_t, kCiphertextUSize + kCiphertextVSize>;

// Algorithm 13 from the 32-byte seed d; leaves no secret behind but `dk`.
void pkeKeyGen(std::span<const uint8_t, 32> d, PkeEncryptionKey& ek, PkeDecryptionKey& dk);

void encodePkeEncryptionKey(const PkeEncryptionKey& ek,
                            std::span<uint8_t, kPkeEncryptionKeySize> out);
void encodePkeDecryptionKey(const PkeDecryptionKey& dk,
                            std::span<uint8_t, kPkeDecryptionKeySize> out);

// The modulus check alone (FIPS 203 section 7.2, encapsulation key check 2): every encoded
// coefficient of t-hat below q.
[[nodiscard]] bool pkeEncryptionKeyInRange(PkeEncryptionKeyBytes in);
// ByteDecode_12 of t-hat with the modulus check, then A-hat sampled from rho. False when the
// check fails (FIPS 203 section 7.2, encapsulation key check 2).
[[nodiscard]] bool parsePkeEncryptionKey(PkeEncryptionKeyBytes in, PkeEncryptionKey& ek);
PkeDecryptionKey parsePkeDecryptionKey(std::span<const uint8_t, kPkeDecryptionKeySize> in);

// Algorithm 14: encrypts the 32-byte message m with randomness r.
void pkeEncrypt(const PkeEncryptionKey& ek, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r,
                std::span<uint8_t, kCiphertextUSize + kCiphertextVSize> c);

// Algorithm 15.
void pkeDecrypt(const PkeDecryptionKey& dk, PkeCiphertextBytes c, std::span<uint8_t, 32> m);

}  // namespace korvane::mlkem768
