// The ML-KEM-768 parameter set (FIPS 203 section 8, Table 2) and the byte sizes derived from it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane::mlkem768 {

inline constexpr uint16_t kQ = 3329;  // the prime modulus q = 2^8 * 13 + 1
inline constexpr size_t kN = 256;     // coefficients per polynomial
inline constexpr size_t kK = 3;       // module rank
inline constexpr int kEta1 = 2;       // noise width of s, e and y
inline constexpr int kEta2 = 2;       // noise width of e1 and e2
inline constexpr int kDu = 10;        // bits per compressed coefficient of u
inline constexpr int kDv = 4;         // bits per compressed coefficient of v

inline constexpr size_t kEncodedPolySize = 32 * 12;  // ByteEncode_12 of one polynomial
inline constexpr size_t kPkeEncryptionKeySize = kK * kEncodedPolySize + 32;  // t-hat || rho
inline constexpr size_t kPkeDecryptionKeySize = kK * kEncodedPolySize;       // s-hat
inline constexpr size_t kCiphertextUSize = kK * 32 * kDu;
inline constexpr size_t kCiphertextVSize = 32 * kDv;

static_assert(kPkeEncryptionKeySize == 1184);
static_assert(kCiphertextUSize + kCiphertextVSize == 1088);

}  // namespace korvane::mlkem768
