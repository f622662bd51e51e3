#include "crypto/mlkem768_ntt.h"

#include "crypto/wipe.h"

namespace korvane::mlkem768 {

namespace {

constexpr std::array<uint16_t, 128> kZetas = {
    1,    1729, 2580, 3289, 2642, 630,  1897, 848,  1062, 1919, 193,  797,  2786, 3260, 569,  1746,
    296,  2447, 1339, 1476, 3046, 56,   2240, 1333, 1426, 2094, 535,  2882, 2393, 2879, 1974, 821,
    289,  331,  3253, 1756, 1197, 2304, 2277, 2055, 650,  1977, 2513, 632,  2865, 33,   1320, 1915,
    2319, 1435, 807,  452,  1438, 2868, 1534, 2402, 2647, 2617, 1481, 648,  2474, 3110, 1227, 910,
    17,   2761, 583,  2649, 1637, 723,  2288, 1100, 1409, 2662, 3281, 233,  756,  2156, 3015, 3050,
    1703, 1651, 2789, 1789, 1847, 952,  1461, 2687, 939,  2308, 2437, 2388, 733,  2337, 268,  641,
    1584, 2298, 2037, 3220, 375,  2549, 2090, 1645, 1063, 319,  2773, 757,  2099, 561,  2466, 2594,
    2804, 1092, 403,  1026, 1143, 2150, 2775, 886,  1722, 1212, 1874, 1029, 2110, 2935, 885,  2154,
};

constexpr std::array<uint16_t, 128> kGammas = {
    17,   3312, 2761, 568,  583,  2746, 2649, 680,  1637, 1692, 723,  2606, 2288, 1041, 1100, 2229,
    1409, 1920, 2662, 667,  3281, 48,   233,  3096, 756,  2573, 2156, 1173, 3015, 314,  3050, 279,
    1703, 1626, 1651, 1678, 2789, 540,  1789, 1540, 1847, 1482, 952,  2377, 1461, 1868, 2687, 642,
    939,  2390, 2308, 1021, 2437, 892,  2388, 941,  733,  2596, 2337, 992,  268,  3061, 641,  2688,
    1584, 1745, 2298, 1031, 2037, 1292, 3220, 109,  375,  2954, 2549, 780,  2090, 1239, 1645, 1684,
    1063, 2266, 319,  3010, 2773, 556,  757,  2572, 2099, 1230, 561,  2768, 2466, 863,  2594, 735,
    2804, 525,  1092, 2237, 403,  2926, 1026, 2303, 1143, 2186, 2150, 1179, 2775, 554,  886,  2443,
    1722, 1607, 1212, 2117, 1874, 1455, 1029, 2300, 2110, 1219, 2935, 394,  885,  2444, 2154, 1175,
};

// The twiddle factors with their Shoup quotients, computed at compile time from kZetas.
constexpr std::array<FieldConstant, 128> kZetaConstants = [] {
  std::array<FieldConstant, 128> out{};
  for (size_t i = 0; i < 128; ++i) out[i] = makeFieldConstant(kZetas[i]);
  return out;
}();

constexpr FieldConstant kScaleConstant = makeFieldConstant(kInverseNttScale);

// Both transforms run on raw 16-bit values with lazy reduction: fieldMulConstantLazy accepts any
// 16-bit input and returns a value in [0, 2q), so sums and differences need not be reduced after
// every butterfly as long as no value reaches 2^16. The bounds are argued per transform. Each
// layer has its block length fixed at compile time, so that for the long blocks the compiler can
// process several butterflies per instruction.
using LazyPoly = std::array<uint16_t, kN>;

template <typename Element>
LazyPoly rawValues(const Element& f) {
  LazyPoly a;
  for (size_t i = 0; i < kN; ++i) a[i] = f.coeffs[i].value();
  return a;
}

// One layer of Algorithm 9. If every value is below B before the layer, then t < 2q,
// a + t < B + 2q and a - t + 2q < B + 2q after it.
template <size_t Len>
void nttLayer(LazyPoly& a, size_t& k) {
  for (size_t start = 0; start < kN; start += 2 * Len) {
    FieldConstant zeta = kZetaConstants[k++];
    uint16_t* lo = a.data() + start;
    uint16_t* hi = lo + Len;
    for (size_t j = 0; j < Len; ++j) {
      uint16_t t = fieldMulConstantLazy(hi[j], zeta);
      hi[j] = static_cast<uint16_t>(lo[j] + 2 * kQ - t);
      lo[j] = static_cast<uint16_t>(lo[j] + t);
    }
  }
}

// One layer of Algorithm 10. Products leave below 2q; sums double the bound B of the inputs.
// The difference b - a + 8q stays below 16q < 2^16 provided B <= 8q.
template <size_t Len, bool kReduceSums>
void inverseNttLayer(LazyPoly& a, size_t& k) {
  for (size_t start = 0; start < kN; start += 2 * Len) {
    FieldConstant zeta = kZetaConstants[k--];
    uint16_t* lo = a.data() + start;
    uint16_t* hi = lo + Len;
    for (size_t j = 0; j < Len; ++j) {
      uint16_t t = lo[j];
      uint16_t sum = static_cast<uint16_t>(t + hi[j]);
      hi[j] = fieldMulConstantLazy(static_cast<uint16_t>(hi[j] + 8 * kQ - t), zeta);
      lo[j] = kReduceSums ? fieldReduce(sum).value() : sum;
    }
  }
}

}  // namespace

const std::array<uint16_t, 128> kNttZetas = kZetas;
const std::array<uint16_t, 128> kNttGammas = kGammas;

RingElement add(const RingElement& a, const RingElement& b) {
  RingElement r;
  for (size_t i = 0; i < kN; ++i) r.coeffs[i] = fieldAdd(a.coeffs[i], b.coeffs[i]);
  return r;
}

RingElement sub(const RingElement& a, const RingElement& b) {
  RingElement r;
  for (size_t i = 0; i < kN; ++i) r.coeffs[i] = fieldSub(a.coeffs[i], b.coeffs[i]);
  return r;
}

NttElement add(const NttElement& a, const NttElement& b) {
  NttElement r;
  for (size_t i = 0; i < kN; ++i) r.coeffs[i] = fieldAdd(a.coeffs[i], b.coeffs[i]);
  return r;
}

NttElement ntt(const RingElement& f) {
  // Algorithm 9. Starting from B = q, seven layers end below 15q < 2^16.
  LazyPoly a = rawValues(f);
  size_t k = 1;
  nttLayer<128>(a, k);
  nttLayer<64>(a, k);
  nttLayer<32>(a, k);
  nttLayer<16>(a, k);
  nttLayer<8>(a, k);
  nttLayer<4>(a, k);
  nttLayer<2>(a, k);
  NttElement out;
  for (size_t i = 0; i < kN; ++i) out.coeffs[i] = fieldReduce(a[i]);
  wipe(a);  // the transform of a secret (s, e, y) is as secret as its input
  return out;
}

RingElement inverseNtt(const NttElement& fHat) {
  // Algorithm 10. Bounds before each layer: q, 2q, 4q, 8q; the sums of the Len = 16 layer are
  // reduced, so then 2q, 4q, 8q; the last layer ends below 16q, and the final scaling by 128^-1
  // (which accepts any 16-bit input) makes every coefficient canonical.
  LazyPoly a = rawValues(fHat);
  size_t k = 127;
  inverseNttLayer<2, false>(a, k);
  inverseNttLayer<4, false>(a, k);
  inverseNttLayer<8, false>(a, k);
  inverseNttLayer<16, true>(a, k);
  inverseNttLayer<32, false>(a, k);
  inverseNttLayer<64, false>(a, k);
  inverseNttLayer<128, false>(a, k);
  RingElement out;
  for (size_t i = 0; i < kN; ++i) {
    out.coeffs[i] = fieldReduceOnce(fieldMulConstantLazy(a[i], kScaleConstant));
  }
  wipe(a);
  return out;
}

NttElement multiplyNtts(const NttElement& fHat, const NttElement& gHat) {
  // Algorithm 11 as written, one BaseCaseMultiply (Algorithm 12) per pair: the plain form that
  // the summed version below is checked against.
  NttElement h;
  for (size_t i = 0; i < kN / 2; ++i) {
    FieldElement a0 = fHat.coeffs[2 * i], a1 = fHat.coeffs[2 * i + 1];
    FieldElement b0 = gHat.coeffs[2 * i], b1 = gHat.coeffs[2 * i + 1];
    FieldElement gamma = FieldElement::fromCanonical(kGammas[i]);
    h.coeffs[2 * i] = fieldAdd(fieldMul(a0, b0), fieldMul(fieldMul(a1, b1), gamma));
    h.coeffs[2 * i + 1] = fieldAdd(fieldMul(a0, b1), fieldMul(a1, b0));
  }
  return h;
}

NttElement multiplyNttsAndSum(const std::array<const NttElement*, kK>& a, const NttVector& b) {
  // BaseCaseMultiply (Algorithm 12) for pair i of every term, summed before reducing:
  //   c0 = sum a0 b0 + gamma_i sum a1 b1,   c1 = sum (a0 b1 + a1 b0).
  // gamma_i is the same for every term, so the odd products are summed, reduced once and then
  // scaled. Products of canonical values are below q^2, so even, odd < k q^2 = 3 q^2, c0 below
  // 3 q^2 + q^2 and c1 below 2 k q^2 = 6 q^2 < 2^27: all inside fieldReduce's 32-bit domain.
  // The result is built in a local array: writing straight into the returned object, which
  // the compiler must assume may overlap the inputs, would force reloads on every store.
  static_assert(kK == 3);
  const auto& a0 = a[0]->coeffs;
  const auto& a1 = a[1]->coeffs;
  const auto& a2 = a[2]->coeffs;
  std::array<FieldElement, kN> c;
  for (size_t i = 0; i < kN; i += 2) {
    uint32_t even = 0, odd = 0, mixed = 0;
    auto accumulate = [&](const std::array<FieldElement, kN>& x,
                          const std::array<FieldElement, kN>& y) {
      uint32_t xe = x[i].value(), xo = x[i + 1].value();
      uint32_t ye = y[i].value(), yo = y[i + 1].value();
      even += xe * ye;
      odd += xo * yo;
      mixed += xe * yo + xo * ye;
    };
    accumulate(a0, b[0].coeffs);
    accumulate(a1, b[1].coeffs);
    accumulate(a2, b[2].coeffs);
    c[i] = fieldReduce(even + uint32_t{fieldReduce(odd).value()} * kGammas[i / 2]);
    c[i + 1] = fieldReduce(mixed);
  }
  NttElement out;
  out.coeffs = c;
  wipe(c);  // s-hat times u-hat in decryption
  return out;
}

}  // namespace korvane::mlkem768
