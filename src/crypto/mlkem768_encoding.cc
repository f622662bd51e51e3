#include "crypto/mlkem768_encoding.h"

#include "crypto/wipe.h"

namespace korvane::mlkem768 {
namespace {

// Algorithm 5 lays the D-bit values out least significant bit first, so G = lcm(D, 8) / D
// consecutive values fill exactly G D / 8 whole bytes. Packing a group at a time through a
// 64-bit word (G D <= 40 here) keeps every shift and loop count a compile-time constant;
// nothing depends on the values.
template <int D>
constexpr size_t kGroupValues = D % 8 == 0 ? 1 : (D % 4 == 0 ? 2 : (D % 2 == 0 ? 4 : 8));

template <int D>
void packBits(const std::array<uint16_t, kN>& values, uint8_t* out) {
  constexpr size_t kValues = kGroupValues<D>, kBytes = kValues * D / 8;
  static_assert(kValues * D % 8 == 0 && kValues * D <= 64);
  for (size_t i = 0; i < kN; i += kValues, out += kBytes) {
    uint64_t acc = 0;
    for (size_t g = 0; g < kValues; ++g) acc |= uint64_t{values[i + g]} << (g * D);
    for (size_t b = 0; b < kBytes; ++b) out[b] = static_cast<uint8_t>(acc >> (8 * b));
  }
}

// The inverse layout (Algorithm 6 without the final reduction).
template <int D>
std::array<uint16_t, kN> unpackBits(const uint8_t* in) {
  constexpr size_t kValues = kGroupValues<D>, kBytes = kValues * D / 8;
  std::array<uint16_t, kN> values;
  for (size_t i = 0; i < kN; i += kValues, in += kBytes) {
    uint64_t acc = 0;
    for (size_t b = 0; b < kBytes; ++b) acc |= uint64_t{in[b]} << (8 * b);
    for (size_t g = 0; g < kValues; ++g) {
      values[i + g] = static_cast<uint16_t>((acc >> (g * D)) & ((1u << D) - 1));
    }
  }
  return values;
}

}  // namespace

// The intermediate value arrays are wiped wherever they may hold secrets: s-hat, the message
// and the re-encryption of a decapsulated message all pass through here.

void byteEncode12(const NttElement& f, std::span<uint8_t, kEncodedPolySize> out) {
  std::array<uint16_t, kN> values;
  for (size_t i = 0; i < kN; ++i) values[i] = f.coeffs[i].value();
  packBits<12>(values, out.data());
  wipe(values);
}

bool byteDecode12Checked(std::span<const uint8_t, kEncodedPolySize> in, NttElement& out) {
  auto values = unpackBits<12>(in.data());
  for (size_t i = 0; i < kN; ++i) {
    if (values[i] >= kQ) return false;
    out.coeffs[i] = FieldElement::fromCanonical(values[i]);
  }
  return true;
}

NttElement byteDecode12(std::span<const uint8_t, kEncodedPolySize> in) {
  auto values = unpackBits<12>(in.data());
  NttElement out;
  // 12-bit values are below 4096 < 2q: one conditional subtraction reduces them.
  for (size_t i = 0; i < kN; ++i) out.coeffs[i] = fieldReduceOnce(values[i]);
  wipe(values);
  return out;
}

template <int D>
void compressAndEncode(const RingElement& f, std::span<uint8_t, 32 * D> out) {
  std::array<uint16_t, kN> values;
  for (size_t i = 0; i < kN; ++i) values[i] = compress<D>(f.coeffs[i]);
  packBits<D>(values, out.data());
  wipe(values);
}

template <int D>
RingElement decodeAndDecompress(std::span<const uint8_t, 32 * D> in) {
  auto values = unpackBits<D>(in.data());
  RingElement f;
  for (size_t i = 0; i < kN; ++i) f.coeffs[i] = decompress<D>(values[i]);
  wipe(values);
  return f;
}

template void compressAndEncode<1>(const RingElement&, std::span<uint8_t, 32>);
template void compressAndEncode<kDv>(const RingElement&, std::span<uint8_t, 32 * kDv>);
template void compressAndEncode<kDu>(const RingElement&, std::span<uint8_t, 32 * kDu>);
template RingElement decodeAndDecompress<1>(std::span<const uint8_t, 32>);
template RingElement decodeAndDecompress<kDv>(std::span<const uint8_t, 32 * kDv>);
template RingElement decodeAndDecompress<kDu>(std::span<const uint8_t, 32 * kDu>);

}  // namespace korvane::mlkem768
