// ByteEncode_d / ByteDecode_d (Algorithms 5 and 6) fused with Compress_d / Decompress_d, for the
// widths ML-KEM-768 uses: 12 (keys), 10 (u), 4 (v) and 1 (the message).
#pragma once

#include <cstdint>
#include <span>

#include "crypto/mlkem768_ntt.h"

namespace korvane::mlkem768 {

// ByteEncode_12 of a key polynomial (t-hat or s-hat).
void byteEncode12(const NttElement& f, std::span<uint8_t, kEncodedPolySize> out);

// ByteDecode_12 of an encapsulation-key polynomial with the FIPS 203 modulus check folded in:
// false if any 12-bit value is q or more, i.e. if ByteEncode_12(ByteDecode_12(in)) != in.
// The key is public, so this may stop at the first bad value.
[[nodiscard]] bool byteDecode12Checked(std::span<const uint8_t, kEncodedPolySize> in,
                                       NttElement& out);

// ByteDecode_12 of a decapsulation-key polynomial: values are reduced mod q as in Algorithm 6,
// in constant time since s-hat is secret.
NttElement byteDecode12(std::span<const uint8_t, kEncodedPolySize> in);

// ByteEncode_d(Compress_d(f)) and Decompress_d(ByteDecode_d(in)) for d < 12.
template <int D>
void compressAndEncode(const RingElement& f, std::span<uint8_t, 32 * D> out);
template <int D>
RingElement decodeAndDecompress(std::span<const uint8_t, 32 * D> in);

}  // namespace korvane::mlkem768
