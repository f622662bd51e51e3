// The two forms of a polynomial in ML-KEM and the maps between them: RingElement (R_q,
// coefficient form) and NttElement (T_q, the number-theoretic transform form), with NTT
// (Algorithm 9), NTT^-1 (Algorithm 10) and MultiplyNTTs (Algorithm 11, with BaseCaseMultiply,
// Algorithm 12). Separate types keep the two forms from being mixed: addition exists within each
// form, multiplication only in T_q.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/mlkem768_field.h"

namespace korvane::mlkem768 {

struct RingElement {
  std::array<FieldElement, kN> coeffs{};
};

struct NttElement {
  std::array<FieldElement, kN> coeffs{};
};

using RingVector = std::array<RingElement, kK>;
using NttVector = std::array<NttElement, kK>;

// zeta^BitRev7(i) mod q for i = 0..127, zeta = 17 (FIPS 203 Appendix A).
extern const std::array<uint16_t, 128> kNttZetas;
// zeta^(2 BitRev7(i) + 1) mod q for i = 0..127: the moduli X^2 - gamma of T_q's factors.
extern const std::array<uint16_t, 128> kNttGammas;
// 128^-1 mod q: NTT^-1 leaves a factor 128 that Algorithm 10's last step removes.
inline constexpr uint16_t kInverseNttScale = 3303;

RingElement add(const RingElement& a, const RingElement& b);
RingElement sub(const RingElement& a, const RingElement& b);
NttElement add(const NttElement& a, const NttElement& b);

NttElement ntt(const RingElement& f);                                     // Algorithm 9
RingElement inverseNtt(const NttElement& fHat);                           // Algorithm 10
NttElement multiplyNtts(const NttElement& fHat, const NttElement& gHat);  // Algorithm 11

// sum over j of MultiplyNTTs(a[j], b[j]): one row of a matrix-vector product. The products are
// summed before reducing, so each coefficient is reduced once instead of once per term.
NttElement multiplyNttsAndSum(const std::array<const NttElement*, kK>& a, const NttVector& b);

}  // namespace korvane::mlkem768
