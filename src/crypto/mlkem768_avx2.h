// The AVX2 implementation of ML-KEM-768's K-PKE and of the polynomial arithmetic, sampling and
// encoding under it, on the same element and key types as the portable code and producing the
// same bytes for every input. mlkem768.cc chooses between the two at run time.
//
// Everything declared here is compiled with -mavx2 -mbmi2 -mpopcnt: call none of it unless
// cpuSupportsAvx2() returned true. Results are written into caller-provided objects, so that
// the AVX2 files construct none of the portable types themselves.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/mlkem768_pke.h"

namespace korvane::mlkem768::avx2 {

// K-PKE, with the contracts of the functions of the same names in mlkem768_pke.h.
void pkeKeyGen(std::span<const uint8_t, 32> d, PkeEncryptionKey& ek, PkeDecryptionKey& dk);
void encodePkeEncryptionKey(const PkeEncryptionKey& ek,
                            std::span<uint8_t, kPkeEncryptionKeySize> out);
void encodePkeDecryptionKey(const PkeDecryptionKey& dk,
                            std::span<uint8_t, kPkeDecryptionKeySize> out);
[[nodiscard]] bool pkeEncryptionKeyInRange(PkeEncryptionKeyBytes in);
[[nodiscard]] bool parsePkeEncryptionKey(PkeEncryptionKeyBytes in, PkeEncryptionKey& ek);
void parsePkeDecryptionKey(std::span<const uint8_t, kPkeDecryptionKeySize> in,
                           PkeDecryptionKey& dk);
void pkeEncrypt(const PkeEncryptionKey& ek, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r,
                std::span<uint8_t, kCiphertextUSize + kCiphertextVSize> c);
void pkeDecrypt(const PkeDecryptionKey& dk, PkeCiphertextBytes c, std::span<uint8_t, 32> m);

// Decaps_internal (Algorithm 18) with the expanded key: the contract of
// DecapsulationKey::decapsulate once the ciphertext length is checked.
void decapsulate(const PkeEncryptionKey& ek, const PkeDecryptionKey& dk,
                 std::span<const uint8_t, 32> ekHash, std::span<const uint8_t, 32> z,
                 PkeCiphertextBytes c, std::span<uint8_t, 32> sharedKey);

// The pieces, for the tests that hold each against its portable counterpart.
void ntt(const RingElement& f, NttElement& out);
void inverseNtt(const NttElement& fHat, RingElement& out);
void multiplyNttsAndSum(const std::array<const NttElement*, kK>& a, const NttVector& b,
                        NttElement& out);
void byteEncode12(const NttElement& f, std::span<uint8_t, kEncodedPolySize> out);
[[nodiscard]] bool byteDecode12Checked(std::span<const uint8_t, kEncodedPolySize> in,
                                       NttElement& out);
void byteDecode12(std::span<const uint8_t, kEncodedPolySize> in, NttElement& out);
// D = 1, kDv and kDu.
template <int D>
void compressAndEncode(const RingElement& f, std::span<uint8_t, 32 * D> out);
template <int D>
void decodeAndDecompress(std::span<const uint8_t, 32 * D> in, RingElement& out);
// out[s] = SampleNTT(rho || j_s || i_s) for the four index pairs (j_s, i_s).
void sampleNttX4(std::span<const uint8_t, 32> rho, const std::array<std::array<uint8_t, 2>, 4>& ji,
                 const std::array<NttElement*, 4>& out);
// out[s] = SamplePolyCBD_2(PRF_2(sigma, n_s)).
void samplePolyCbdX4(std::span<const uint8_t, 32> sigma, const std::array<uint8_t, 4>& n,
                     const std::array<RingElement*, 4>& out);

}  // namespace korvane::mlkem768::avx2
