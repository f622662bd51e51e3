// NTT (Algorithm 9), NTT^-1 (Algorithm 10) and MultiplyNTTs (Algorithm 11) on 16 coefficients per
// instruction. The transforms run the portable butterflies with the same lazy bounds (argued in
// mlkem768_ntt.cc); only the grouping of coefficients into vectors is new here.
#include <array>

#include "crypto/mlkem768_avx2.h"
#include "crypto/mlkem768_avx2_internal.h"
#include "crypto/wipe.h"

namespace korvane::mlkem768::avx2 {
namespace {

// The twiddle factors zeta^BitRev7(k) and the moduli gamma_i = zeta^(2 BitRev7(i) + 1) of
// T_q's factors, zeta = 17, computed from their definitions (FIPS 203 section 4.3).
constexpr uint16_t powModQ(uint32_t base, uint32_t exponent) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < exponent; ++i) r = r * base % kQ;
  return static_cast<uint16_t>(r);
}

constexpr uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr uint16_t shoupOf(uint16_t c) { return static_cast<uint16_t>((uint32_t{c} << 16) / kQ); }

constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t k = 0; k < 128; ++k) z[k] = powModQ(17, bitRev7(k));
  return z;
}();
static_assert(kZetas[1] == 1729 && kZetas[127] == 2154);

// Montgomery reduction by R = 2^16 in the base multiplication: R mod q and q^-1 mod R.
constexpr uint16_t kMontgomeryR = static_cast<uint16_t>((uint32_t{1} << 16) % kQ);
constexpr uint16_t kQInverse = [] {
  uint32_t inv = kQ;  // Newton's iteration doubles the correct low bits: 4, 8, 16, 32
  for (int i = 0; i < 4; ++i) inv *= 2u - kQ * inv;
  return static_cast<uint16_t>(inv);
}();
static_assert(uint32_t{kQInverse} * kQ % 65536 == 1);

// 128^-1, as kInverseNttScale.
constexpr uint16_t kScale = powModQ(128, kQ - 2);
static_assert(kScale == kInverseNttScale);

// Butterflies whose partners are whole words apart (Len >= 16) use one broadcast twiddle. For
// Len = 8, 4 and 2 the partners share a word: a pair of words (a, b) is first regrouped into
// (X, Y) so that lane l of X and lane l of Y are partners, the butterfly runs on X and Y, and the
// same regrouping (each is its own inverse) restores a and b. Lane w of X holds coefficient
// sourceOf<Len>(w) of a (source 0) or b (source 1):
//   Len 8: X = a[0..7] b[0..7], Y = a[8..15] b[8..15]                   (128-bit halves)
//   Len 4: X = a[0..3] b[0..3] a[8..11] b[8..11], Y = the +4 partners    (64-bit quarters)
//   Len 2: X = a[0,1] b[0,1] a[4,5] b[4,5] ..., Y = the +2 partners      (32-bit pairs)
struct Source {
  int word;         // 0: a, 1: b
  int coefficient;  // within that word
};

template <int Len>
constexpr Source sourceOf(int lane) {
  if constexpr (Len == 8) {
    return {lane / 8, lane % 8};
  } else if constexpr (Len == 4) {
    return {(lane % 8) / 4, 8 * (lane / 8) + lane % 4};
  } else {
    static_assert(Len == 2);
    int pair = lane / 2, word = pair % 2;
    return {word, 2 * (pair - word) + lane % 2};
  }
}

template <int Len>
inline void regroup(__m256i& a, __m256i& b) {
  __m256i x, y;
  if constexpr (Len == 8) {
    x = _mm256_permute2x128_si256(a, b, 0x20);
    y = _mm256_permute2x128_si256(a, b, 0x31);
  } else if constexpr (Len == 4) {
    x = _mm256_unpacklo_epi64(a, b);
    y = _mm256_unpackhi_epi64(a, b);
  } else {
    static_assert(Len == 2);
    x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
    y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
  }
  a = x;
  b = y;
}

// Twiddle factors as 16-lane vectors for word pair p of layer Len, in the regrouped order.
// Algorithm 9 uses zeta[128 / Len + block] for the blocks of 2 Len coefficients in order;
// Algorithm 10 counts down from the end instead: zeta[256 / Len - 1 - block].
struct LaneConstants {
  uint16_t value[8][16];
  uint16_t shoup[8][16];
};

template <int Len>
constexpr LaneConstants makeLaneTwiddles(bool inverse) {
  LaneConstants out{};
  for (int p = 0; p < 8; ++p) {
    for (int lane = 0; lane < 16; ++lane) {
      Source s = sourceOf<Len>(lane);
      int block = (16 * (2 * p + s.word) + s.coefficient) / (2 * Len);
      uint16_t z = kZetas[inverse ? 256 / Len - 1 - block : 128 / Len + block];
      out.value[p][lane] = z;
      out.shoup[p][lane] = shoupOf(z);
    }
  }
  return out;
}

constexpr LaneConstants kForward8 = makeLaneTwiddles<8>(false);
constexpr LaneConstants kForward4 = makeLaneTwiddles<4>(false);
constexpr LaneConstants kForward2 = makeLaneTwiddles<2>(false);
constexpr LaneConstants kInverse8 = makeLaneTwiddles<8>(true);
constexpr LaneConstants kInverse4 = makeLaneTwiddles<4>(true);
constexpr LaneConstants kInverse2 = makeLaneTwiddles<2>(true);

inline __m256i laneVector(const uint16_t (&v)[16]) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
}

// One butterfly of Algorithm 9 on 16 lanes, bounds as in nttLayer: inputs below B leave below
// B + 2q.
inline void butterfly(__m256i& lo, __m256i& hi, __m256i zeta, __m256i zetaShoup) {
  __m256i t = mulConstantLazy(hi, zeta, zetaShoup);
  hi = _mm256_sub_epi16(_mm256_add_epi16(lo, broadcast(2 * kQ)), t);
  lo = _mm256_add_epi16(lo, t);
}

// One butterfly of Algorithm 10, bounds as in inverseNttLayer: inputs below B <= 8q give sums
// below 2B (or canonical, when reduced) and products below 2q.
template <bool kReduceSum>
inline void inverseButterfly(__m256i& lo, __m256i& hi, __m256i zeta, __m256i zetaShoup) {
  __m256i sum = _mm256_add_epi16(lo, hi);
  __m256i difference = _mm256_sub_epi16(_mm256_add_epi16(hi, broadcast(8 * kQ)), lo);
  hi = mulConstantLazy(difference, zeta, zetaShoup);
  lo = kReduceSum ? reduce(sum) : sum;
}

template <int Len>
inline void forwardWordLayer(__m256i* r) {
  constexpr int kStep = Len / 16;  // words between partners
  for (int start = 0; start < 16; start += 2 * kStep) {
    uint16_t z = kZetas[128 / Len + start / (2 * kStep)];
    __m256i zeta = broadcast(z), zetaShoup = broadcast(shoupOf(z));
    for (int j = start; j < start + kStep; ++j) butterfly(r[j], r[j + kStep], zeta, zetaShoup);
  }
}

template <int Len, bool kReduceSums>
inline void inverseWordLayer(__m256i* r) {
  constexpr int kStep = Len / 16;
  for (int start = 0; start < 16; start += 2 * kStep) {
    uint16_t z = kZetas[256 / Len - 1 - start / (2 * kStep)];
    __m256i zeta = broadcast(z), zetaShoup = broadcast(shoupOf(z));
    for (int j = start; j < start + kStep; ++j) {
      inverseButterfly<kReduceSums>(r[j], r[j + kStep], zeta, zetaShoup);
    }
  }
}

template <int Len>
inline void forwardLaneLayer(__m256i& a, __m256i& b, const LaneConstants& twiddles, int p) {
  regroup<Len>(a, b);
  butterfly(a, b, laneVector(twiddles.value[p]), laneVector(twiddles.shoup[p]));
  regroup<Len>(a, b);
}

template <int Len>
inline void inverseLaneLayer(__m256i& a, __m256i& b, const LaneConstants& twiddles, int p) {
  regroup<Len>(a, b);
  inverseButterfly<false>(a, b, laneVector(twiddles.value[p]), laneVector(twiddles.shoup[p]));
  regroup<Len>(a, b);
}

// BaseCaseMultiply (Algorithm 12) of pair i: c0 = a0 b0 + a1 b1 gamma_i, c1 = a0 b1 + a1 b0.
// The prepared operand holds (b0 R, b1 gamma_i R) in `even` and (b1 R, b0 R) in `odd`, so that
// one multiply-add of 16-bit pairs gives each 32-bit sum, and the Montgomery reduction that
// brings the sums back to 16 bits divides the factor R out again.
struct PairConstants {
  uint16_t value[16][16];
  uint16_t shoup[16][16];
};

constexpr PairConstants kEvenFactors = [] {
  PairConstants out{};
  for (int w = 0; w < 16; ++w) {
    for (int lane = 0; lane < 16; lane += 2) {
      uint32_t pair = (16 * w + lane) / 2;
      uint16_t gamma = powModQ(17, 2 * bitRev7(pair) + 1);
      out.value[w][lane] = kMontgomeryR;
      out.value[w][lane + 1] = static_cast<uint16_t>(uint32_t{gamma} * kMontgomeryR % kQ);
      out.shoup[w][lane] = shoupOf(out.value[w][lane]);
      out.shoup[w][lane + 1] = shoupOf(out.value[w][lane + 1]);
    }
  }
  return out;
}();

}  // namespace

void nttInPlace(Poly& p) {
  // Algorithm 9. Starting from canonical values, seven layers end below 15q < 2^16.
  __m256i* r = p.v;
  forwardWordLayer<128>(r);
  forwardWordLayer<64>(r);
  forwardWordLayer<32>(r);
  forwardWordLayer<16>(r);
  for (int pair = 0; pair < 8; ++pair) {
    __m256i a = r[2 * pair], b = r[2 * pair + 1];
    forwardLaneLayer<8>(a, b, kForward8, pair);
    forwardLaneLayer<4>(a, b, kForward4, pair);
    forwardLaneLayer<2>(a, b, kForward2, pair);
    r[2 * pair] = reduce(a);
    r[2 * pair + 1] = reduce(b);
  }
}

void inverseNttInPlace(Poly& p) {
  // Algorithm 10 with the bounds of the portable inverseNtt: q, 2q, 4q, 8q before the layers
  // Len = 2 .. 16, the sums of Len = 16 reduced, then 2q, 4q, 8q, and below 16q at the end.
  __m256i* r = p.v;
  for (int pair = 0; pair < 8; ++pair) {
    __m256i a = r[2 * pair], b = r[2 * pair + 1];
    inverseLaneLayer<2>(a, b, kInverse2, pair);
    inverseLaneLayer<4>(a, b, kInverse4, pair);
    inverseLaneLayer<8>(a, b, kInverse8, pair);
    r[2 * pair] = a;
    r[2 * pair + 1] = b;
  }
  inverseWordLayer<16, true>(r);
  inverseWordLayer<32, false>(r);
  inverseWordLayer<64, false>(r);
  inverseWordLayer<128, false>(r);
  __m256i scale = broadcast(kScale), scaleShoup = broadcast(shoupOf(kScale));
  for (int i = 0; i < 16; ++i) r[i] = reduceOnce(mulConstantLazy(r[i], scale, scaleShoup));
}

void prepareForMultiply(const __m256i* b, PreparedNtt& out) {
  // Swaps the two 16-bit halves of every 32-bit pair.
  const __m256i swapHalves = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                              2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  __m256i r = broadcast(kMontgomeryR), rShoup = broadcast(shoupOf(kMontgomeryR));
  for (int i = 0; i < 16; ++i) {
    __m256i w = _mm256_loadu_si256(b + i);
    out.even.v[i] = reduceOnce(
        mulConstantLazy(w, laneVector(kEvenFactors.value[i]), laneVector(kEvenFactors.shoup[i])));
    out.odd.v[i] = reduceOnce(mulConstantLazy(_mm256_shuffle_epi8(w, swapHalves), r, rShoup));
  }
}

void multiplyAndSum(const __m256i* const (&a)[kK], const PreparedNtt (&b)[kK], __m256i* out) {
  // Every factor is canonical, below q < 2^15, so the signed multiply-add is exact and each
  // 32-bit sum stays below 2 k q^2 = 6 q^2 < 2^27. Montgomery reduction of such an x: with
  // m = x q^-1 mod 2^16, x - m q is divisible by 2^16 and (x - m q) / 2^16, computed as
  // high(x) - high(m q) because the low halves are equal, lies in (-q/2 - 1, 6 q^2 / 2^16 + 1),
  // inside (-q, q); adding q and one conditional subtraction make it canonical.
  __m256i q = broadcast(kQ), qInverse = broadcast(kQInverse);
  for (int i = 0; i < 16; ++i) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    for (size_t j = 0; j < kK; ++j) {
      __m256i x = _mm256_loadu_si256(a[j] + i);
      even = _mm256_add_epi32(even, _mm256_madd_epi16(x, b[j].even.v[i]));
      odd = _mm256_add_epi32(odd, _mm256_madd_epi16(x, b[j].odd.v[i]));
    }
    // Low and high halves of the sums, interleaved back into coefficient order (c0, c1).
    __m256i low = _mm256_blend_epi16(even, _mm256_slli_epi32(odd, 16), 0xAA);
    __m256i high = _mm256_blend_epi16(_mm256_srli_epi32(even, 16), odd, 0xAA);
    __m256i m = _mm256_mullo_epi16(low, qInverse);
    __m256i t = _mm256_sub_epi16(high, _mm256_mulhi_epi16(m, q));
    _mm256_storeu_si256(out + i, reduceOnce(_mm256_add_epi16(t, q)));
  }
}

// Entry points on the portable element types.

void ntt(const RingElement& f, NttElement& out) {
  Poly p;
  loadPoly(f, p);
  nttInPlace(p);
  storePoly(p, out);
  wipe(p);  // the transform of a secret is as secret as its input
}

void inverseNtt(const NttElement& fHat, RingElement& out) {
  Poly p;
  loadPoly(fHat, p);
  inverseNttInPlace(p);
  storePoly(p, out);
  wipe(p);
}

void multiplyNttsAndSum(const std::array<const NttElement*, kK>& a, const NttVector& b,
                        NttElement& out) {
  PreparedNtt prepared[kK];
  const __m256i* rows[kK];
  for (size_t j = 0; j < kK; ++j) {
    prepareForMultiply(words(b[j]), prepared[j]);
    rows[j] = words(*a[j]);
  }
  multiplyAndSum(rows, prepared, words(out));
  wipe(prepared);
}

}  // namespace korvane::mlkem768::avx2
