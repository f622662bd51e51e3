// Arithmetic in Z_q, q = 3329, and the Compress_d / Decompress_d maps of FIPS 203 section 4.2.1.
//
// A FieldElement is always canonical, in [0, q). Every reduction below is branch-free and has no
// data-dependent table index, because secret coefficients (s, e, y, the decrypted message) flow
// through all of it. Each bound the arithmetic relies on is argued next to the code using it.
#pragma once

#include <cstdint>

#include "crypto/mlkem768_params.h"

namespace korvane::mlkem768 {

class FieldElement {
 public:
  constexpr FieldElement() = default;
  // For values already known to be in [0, q): table entries and checked decodings.
  static constexpr FieldElement fromCanonical(uint16_t v) { return FieldElement(v); }
  constexpr uint16_t value() const { return v_; }
  constexpr bool operator==(const FieldElement&) const = default;

 private:
  constexpr explicit FieldElement(uint16_t v) : v_(v) {}
  uint16_t v_ = 0;
};

// x mod q for x in [0, 2q). x - q wraps around 2^16 exactly when x < q; then the result is at
// least 2^16 - q > 2^15, otherwise it is below q < 2^15, so bit 15 says whether to add q back.
constexpr FieldElement fieldReduceOnce(uint16_t x) {
  uint16_t t = static_cast<uint16_t>(x - kQ);
  uint16_t addBack = static_cast<uint16_t>(-(t >> 15)) & kQ;
  return FieldElement::fromCanonical(static_cast<uint16_t>(t + addBack));
}

// Barrett reduction of any 32-bit x. With m = floor(2^32 / q) and 2^32 = m q + e (0 <= e < q),
// x/q - x m / 2^32 = x e / (q 2^32) < 1, so the quotient estimate floor(x m / 2^32) is the true
// quotient or one less, and x minus estimate times q lies in [0, 2q): one final subtraction.
inline constexpr uint32_t kBarrettMultiplier = 1290167;  // floor(2^32 / q)

constexpr FieldElement fieldReduce(uint32_t x) {
  uint32_t quotient = static_cast<uint32_t>((uint64_t{x} * kBarrettMultiplier) >> 32);
  return fieldReduceOnce(static_cast<uint16_t>(x - quotient * kQ));
}

constexpr FieldElement fieldAdd(FieldElement a, FieldElement b) {
  return fieldReduceOnce(static_cast<uint16_t>(a.value() + b.value()));  // < 2q
}

constexpr FieldElement fieldSub(FieldElement a, FieldElement b) {
  return fieldReduceOnce(static_cast<uint16_t>(a.value() - b.value() + kQ));  // in (0, 2q)
}

constexpr FieldElement fieldMul(FieldElement a, FieldElement b) {
  return fieldReduce(uint32_t{a.value()} * b.value());  // < q^2 < 2^24
}

// A fixed multiplier (an NTT twiddle factor) with its Shoup quotient floor(c 2^16 / q), so that
// multiplying by it needs no full-width reduction.
struct FieldConstant {
  uint16_t value;
  uint16_t shoup;
};

constexpr FieldConstant makeFieldConstant(uint16_t c) {
  return {c, static_cast<uint16_t>((uint32_t{c} << 16) / kQ)};
}

// a c mod q for any 16-bit a, even one not yet reduced. Writing c 2^16 = shoup q + e with
// 0 <= e < q, a c / q - a shoup / 2^16 = a e / (q 2^16) < a / 2^16 < 1, so t below is the
// quotient of a c by q or one less, and a c - t q lies in [0, 2q). That value fits 16 bits, so
// computing it modulo 2^16 (where a c and t q may wrap) gives it exactly.
constexpr uint16_t fieldMulConstantLazy(uint16_t a, FieldConstant c) {
  uint16_t t = static_cast<uint16_t>((uint32_t{a} * c.shoup) >> 16);
  return static_cast<uint16_t>(uint32_t{a} * c.value - uint32_t{t} * kQ);  // in [0, 2q)
}

constexpr FieldElement fieldMulConstant(FieldElement a, FieldConstant c) {
  return fieldReduceOnce(fieldMulConstantLazy(a.value(), c));
}

// Compress_d(x) = round(2^d x / q) mod 2^d = floor((2^(d+1) x + q) / 2q) mod 2^d.
// The division by 2q = 6658 is a multiplication by M = ceil(2^37 / 6658) and a shift: with
// M 6658 = 2^37 + e, e < 6658 < 2^13, floor(n M / 2^37) = floor(n / 6658) for every n < 2^24,
// and n < 2^(d+1) q + q < 2^24 for d <= 11. Division instructions are avoided on purpose: their
// timing may depend on the (secret) operand.
inline constexpr uint64_t kCompressMultiplier = 20642679;  // ceil(2^37 / (2q))

template <int D>
constexpr uint16_t compress(FieldElement x) {
  static_assert(D >= 1 && D <= 11);
  uint64_t n = (uint64_t{x.value()} << (D + 1)) + kQ;
  return static_cast<uint16_t>((n * kCompressMultiplier) >> 37) & ((1u << D) - 1);
}

// Decompress_d(y) = round(q y / 2^d) for y in [0, 2^d); the result is below q because
// q (2^d - 1) / 2^d + 1/2 < q whenever q / 2^d > 1/2, true for d <= 11.
template <int D>
constexpr FieldElement decompress(uint16_t y) {
  static_assert(D >= 1 && D <= 11);
  uint32_t r = (uint32_t{y} * kQ + (1u << (D - 1))) >> D;
  return FieldElement::fromCanonical(static_cast<uint16_t>(r));
}

}  // namespace korvane::mlkem768
