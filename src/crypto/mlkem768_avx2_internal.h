// Shared pieces of the AVX2 ML-KEM files: the 16-lane form of the field arithmetic of
// mlkem768_field.h and the polynomial type the vector code works on. Included only by the
// *_avx2.cc files, which are compiled with -mavx2; nothing else may include it.
//
// Every vector holds 16 coefficients as unsigned 16-bit lanes. As in the portable code, values
// may run above q between reductions; each function states the bound it accepts and returns.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crypto/mlkem768_pke.h"

namespace korvane::mlkem768::avx2 {

// Coefficients 16 i .. 16 i + 15 in word i.
struct alignas(32) Poly {
  __m256i v[16];
};

// The portable element types are arrays of 256 16-bit values; the vector code reads and writes
// them in place as 16 words.
static_assert(sizeof(NttElement) == 512 && sizeof(RingElement) == 512);

inline const __m256i* words(const NttElement& f) {
  return reinterpret_cast<const __m256i*>(f.coeffs.data());
}
inline const __m256i* words(const RingElement& f) {
  return reinterpret_cast<const __m256i*>(f.coeffs.data());
}
inline __m256i* words(NttElement& f) { return reinterpret_cast<__m256i*>(f.coeffs.data()); }
inline __m256i* words(RingElement& f) { return reinterpret_cast<__m256i*>(f.coeffs.data()); }

template <typename Element>
inline void loadPoly(const Element& f, Poly& p) {
  for (int i = 0; i < 16; ++i) p.v[i] = _mm256_loadu_si256(words(f) + i);
}

template <typename Element>
inline void storePoly(const Poly& p, Element& f) {
  for (int i = 0; i < 16; ++i) _mm256_storeu_si256(words(f) + i, p.v[i]);
}

inline __m256i broadcast(uint16_t v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }

// x mod q for x in [0, 2q), as fieldReduceOnce: x - q wraps around to at least 2^16 - q > q
// exactly when x < q, so the unsigned minimum of x and x - q is the reduced value.
inline __m256i reduceOnce(__m256i x) {
  return _mm256_min_epu16(x, _mm256_sub_epi16(x, broadcast(kQ)));
}

// a c mod q in [0, 2q) for any 16-bit a, with the Shoup quotient of c: fieldMulConstantLazy on
// 16 lanes (the argument for its bound is given there).
inline __m256i mulConstantLazy(__m256i a, __m256i c, __m256i cShoup) {
  __m256i t = _mm256_mulhi_epu16(a, cShoup);
  return _mm256_sub_epi16(_mm256_mullo_epi16(a, c), _mm256_mullo_epi16(t, broadcast(kQ)));
}

// x mod q, canonical, for any 16-bit x: multiplication by the constant 1, whose Shoup quotient
// is floor(2^16 / q), then one conditional subtraction.
inline constexpr uint16_t kOneShoup = static_cast<uint16_t>((uint32_t{1} << 16) / kQ);
inline __m256i reduce(__m256i x) {
  __m256i t = _mm256_mulhi_epu16(x, broadcast(kOneShoup));
  return reduceOnce(_mm256_sub_epi16(x, _mm256_mullo_epi16(t, broadcast(kQ))));
}

// Sum and difference of canonical values, canonical again.
inline __m256i addReduced(__m256i a, __m256i b) { return reduceOnce(_mm256_add_epi16(a, b)); }
inline __m256i subReduced(__m256i a, __m256i b) {
  return reduceOnce(_mm256_add_epi16(_mm256_sub_epi16(a, b), broadcast(kQ)));
}

template <typename T, size_t N>
inline __m256i loadConstant(const T (&v)[N]) {
  static_assert(sizeof(v) == 32);
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
}

// Byte shuffles that gather, for each 16-bit lane j of a 128-bit half, the two bytes holding
// bits D j .. D j + 15 of that half's packed values, Algorithm 6's least-significant-first order.
// The second half's bytes start `upperOffset` bytes into its 16-byte load.
template <int D>
struct UnpackPattern {
  int8_t shuffle[32];
  uint16_t alignShift[16];  // multiplier that moves each value's lowest bit to bit 16 - D
};

template <int D>
constexpr UnpackPattern<D> makeUnpackPattern(int upperOffset) {
  UnpackPattern<D> p{};
  for (int half = 0; half < 2; ++half) {
    for (int j = 0; j < 8; ++j) {
      int byte = D * j / 8 + (half == 1 ? upperOffset : 0);
      p.shuffle[16 * half + 2 * j] = static_cast<int8_t>(byte);
      p.shuffle[16 * half + 2 * j + 1] = static_cast<int8_t>(byte + 1);
      p.alignShift[8 * half + j] = static_cast<uint16_t>(1u << (16 - D - D * j % 8));
    }
  }
  return p;
}

// Word i of a D = 12 or D = 10 polynomial is 2 D bytes at 2 D i: the low half comes from a
// 16-byte load at its start and the high half from a 16-byte load that ends with the word, so
// that no load reaches past the encoding.
inline constexpr UnpackPattern<12> kUnpack12 = makeUnpackPattern<12>(16 - 12);
inline constexpr UnpackPattern<10> kUnpack10 = makeUnpackPattern<10>(16 - 10);

template <int D>
inline __m256i unpackWord(const uint8_t* in, const UnpackPattern<D>& pattern) {
  __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * D - 16));
  __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  __m256i pairs = _mm256_shuffle_epi8(bytes, loadConstant(pattern.shuffle));
  // Shifting each lane left by its own amount (a multiplication, AVX2 having no per-lane 16-bit
  // shift) puts every value at the top of its lane, so one right shift by 16 - D isolates it.
  return _mm256_srli_epi16(_mm256_mullo_epi16(pairs, loadConstant(pattern.alignShift)), 16 - D);
}

// Operations of mlkem768_ntt_avx2.cc on the vector form. Inputs and outputs are canonical.
void nttInPlace(Poly& p);         // Algorithm 9
void inverseNttInPlace(Poly& p);  // Algorithm 10

// One operand of many products, with BaseCaseMultiply's constants folded in (see
// prepareForMultiply): `even` pairs with the first and `odd` with the second output of each pair.
struct PreparedNtt {
  Poly even;
  Poly odd;
};
void prepareForMultiply(const __m256i* b, PreparedNtt& out);  // b: 16 words, canonical
// sum over j of MultiplyNTTs(a[j], b[j]) into 16 words, canonical.
void multiplyAndSum(const __m256i* const (&a)[kK], const PreparedNtt (&b)[kK], __m256i* out);

// Operations of mlkem768_encoding_avx2.cc.
void encode12(const Poly& p, uint8_t* out);             // ByteEncode_12, 384 bytes
void decode12(const uint8_t* in, Poly& p);              // ByteDecode_12, values < 2^12
void compress10AndEncode(const Poly& p, uint8_t* out);  // 320 bytes
void compress4AndEncode(const Poly& p, uint8_t* out);   // 128 bytes
void compress1AndEncode(const Poly& p, uint8_t* out);   // 32 bytes
void decodeAndDecompress10(const uint8_t* in, Poly& p);
void decodeAndDecompress4(const uint8_t* in, Poly& p);
void decodeAndDecompress1(const uint8_t* in, Poly& p);

// Operations of mlkem768_sampling_avx2.cc: four entries A-hat[i][j] = SampleNTT(rho || j || i)
// at once (Algorithm 7), and four SamplePolyCBD_2(PRF_2(sigma, n)) at once (Algorithm 8). A null
// target is a lane the caller does not need: its stream is computed and dropped.
void sampleNttX4(const uint8_t* rho, const uint8_t (&indices)[4][2], NttElement* const (&out)[4]);
void samplePolyCbdX4(const uint8_t* sigma, const uint8_t (&n)[4], Poly* const (&out)[4]);
// SamplePolyCBD_2 of 128 bytes of PRF output.
void samplePolyCbdFromBytes(const uint8_t* bytes, Poly& p);

// The noise of one encryption (Algorithm 14): y, e1 and e2, from PRF counters 0..2, 3..5 and 6.
struct EncryptionNoise {
  Poly y[kK];
  Poly e1[kK];
  Poly e2;
};
// Algorithm 14 from line 9 on, with the noise already sampled; y is transformed in place.
void encryptWithNoise(const PkeEncryptionKey& ek, const uint8_t* m, EncryptionNoise& noise,
                      uint8_t* c);

}  // namespace korvane::mlkem768::avx2
