// ByteEncode_d / ByteDecode_d (Algorithms 5 and 6) fused with Compress_d / Decompress_d, 16
// coefficients per instruction, for d = 12, 10, 4 and 1. Every value below is computed with the
// same formula in every lane: no branch or table index depends on a coefficient.
#include <cstring>

#include "crypto/mlkem768_avx2.h"
#include "crypto/mlkem768_avx2_internal.h"
#include "crypto/wipe.h"

namespace korvane::mlkem768::avx2 {
namespace {

// Compress_d(x) = floor((2^d x + (q - 1) / 2) / q) mod 2^d for canonical x (q is odd, so adding
// (q - 1) / 2 instead of q / 2 changes no quotient). The quotient of 2^d x by q is estimated as
// in fieldMulConstantLazy, with the Shoup constant floor(2^(16 + d) / q): the estimate is the
// quotient or one less, so the remainder r of 2^d x + (q - 1) / 2 lies in [(q - 1) / 2,
// (q - 1) / 2 + 2q), below 2^15, and two signed comparisons with q and 2q finish the division.
template <int D>
inline __m256i compressWord(__m256i x) {
  static_assert(D >= 1 && D <= 11);
  constexpr uint16_t kShoup = static_cast<uint16_t>((uint32_t{1} << (16 + D)) / kQ);
  __m256i estimate = _mm256_mulhi_epu16(x, broadcast(kShoup));
  __m256i numerator = _mm256_add_epi16(_mm256_slli_epi16(x, D), broadcast((kQ - 1) / 2));
  __m256i r = _mm256_sub_epi16(numerator, _mm256_mullo_epi16(estimate, broadcast(kQ)));
  __m256i atLeastQ = _mm256_cmpgt_epi16(r, broadcast(kQ - 1));
  __m256i atLeast2Q = _mm256_cmpgt_epi16(r, broadcast(2 * kQ - 1));
  __m256i quotient = _mm256_sub_epi16(_mm256_sub_epi16(estimate, atLeastQ), atLeast2Q);
  return _mm256_and_si256(quotient, broadcast((1u << D) - 1));
}

// Decompress_d(y) = floor((q y + 2^(d-1)) / 2^d) for y < 2^d: the rounding high multiply
// computes floor((a b + 2^14) / 2^15), which for a = 2^(15-d) y < 2^15 and b = q is exactly that.
template <int D>
inline __m256i decompressWord(__m256i y) {
  return _mm256_mulhrs_epi16(_mm256_slli_epi16(y, 15 - D), broadcast(kQ));
}

// The byte shuffle that keeps the D/2 low bytes of both 64-bit lanes of each 128-bit half and
// moves them to its front, zeroing the rest.
struct BytePattern {
  int8_t shuffle[32];
};

template <int D>
constexpr BytePattern makeGatherPacked() {
  BytePattern p{};
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 16; ++i) {
      int quad = i / (D / 2), byte = i % (D / 2);
      p.shuffle[16 * half + i] = static_cast<int8_t>(quad < 2 ? 8 * quad + byte : -1);
    }
  }
  return p;
}

template <int D>
constexpr BytePattern kGatherPacked = makeGatherPacked<D>();

// Packs each pair of D-bit values of a word into one 2D-bit field of its 32-bit lane, each pair
// of those into the low 4D bits of its 64-bit lane, and gathers the D/2 low bytes of every 64-bit
// lane to the front of its 128-bit half: 2 D bytes per word, D at the start of each half.
template <int D>
inline __m256i packWord(__m256i values) {
  static_assert(D == 12 || D == 10);
  const __m256i pairFactors = _mm256_set1_epi32(1 | (1 << (16 + D)));
  __m256i pairs = _mm256_madd_epi16(values, pairFactors);  // v0 + v1 2^D, 2D bits
  // Shifting the even 32-bit field up by 32 - 2D and the 64-bit lane down again joins the two.
  const __m256i evenShift =
      _mm256_setr_epi32(32 - 2 * D, 0, 32 - 2 * D, 0, 32 - 2 * D, 0, 32 - 2 * D, 0);
  __m256i quads = _mm256_srli_epi64(_mm256_sllv_epi32(pairs, evenShift), 32 - 2 * D);
  return _mm256_shuffle_epi8(quads, loadConstant(kGatherPacked<D>.shuffle));
}

}  // namespace

void encode12(const Poly& p, uint8_t* out) {
  // The two 12-byte halves of each packed word are three 32-bit units each: one cross-lane
  // permutation makes the 24 bytes contiguous.
  const __m256i joinHalves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  for (int i = 0; i < 16; ++i) {
    __m256i packed = _mm256_permutevar8x32_epi32(packWord<12>(p.v[i]), joinHalves);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24 * i), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 24 * i + 16),
                     _mm256_extracti128_si256(packed, 1));
  }
}

void decode12(const uint8_t* in, Poly& p) {
  for (int i = 0; i < 16; ++i) p.v[i] = unpackWord<12>(in + 24 * i, kUnpack12);
}

void compress10AndEncode(const Poly& p, uint8_t* out) {
  // The 10-byte halves are stored with 16-byte stores in increasing order, each overwriting the
  // zero bytes the previous one left past its end; the last word goes through a buffer so that
  // nothing is written past the 320 bytes.
  alignas(32) uint8_t last[32];
  for (int i = 0; i < 16; ++i) {
    __m256i packed = packWord<10>(compressWord<10>(p.v[i]));
    uint8_t* dst = i < 15 ? out + 20 * i : last;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 10), _mm256_extracti128_si256(packed, 1));
  }
  std::memcpy(out + 300, last, 20);
  wipe(last);
}

void compress4AndEncode(const Poly& p, uint8_t* out) {
  // Four words give 32 bytes: each pair of 4-bit values becomes one 32-bit lane (v0 + 16 v1),
  // two saturating packs narrow those to bytes, and a permutation undoes the packs' interleaving
  // of 128-bit halves.
  const __m256i nibbleFactors = _mm256_set1_epi32(1 | (16 << 16));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int g = 0; g < 4; ++g) {
    __m256i d[4];
    for (int k = 0; k < 4; ++k) {
      d[k] = _mm256_madd_epi16(compressWord<4>(p.v[4 * g + k]), nibbleFactors);
    }
    __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(d[0], d[1]), _mm256_packs_epi32(d[2], d[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * g),
                        _mm256_permutevar8x32_epi32(bytes, order));
  }
}

void compress1AndEncode(const Poly& p, uint8_t* out) {
  // Two words of bits (0 or 1) are narrowed to 32 bytes in coefficient order; each bit is moved
  // to the top of its byte and the byte sign mask is ByteEncode_1 of those 32 coefficients.
  for (int g = 0; g < 8; ++g) {
    __m256i bytes =
        _mm256_packs_epi16(compressWord<1>(p.v[2 * g]), compressWord<1>(p.v[2 * g + 1]));
    bytes = _mm256_permute4x64_epi64(bytes, 0xD8);
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 7)));
    std::memcpy(out + 4 * g, &bits, 4);
  }
}

void decodeAndDecompress10(const uint8_t* in, Poly& p) {
  for (int i = 0; i < 16; ++i) p.v[i] = decompressWord<10>(unpackWord<10>(in + 20 * i, kUnpack10));
}

void decodeAndDecompress4(const uint8_t* in, Poly& p) {
  // Each byte is two values: doubled into two 16-bit lanes, the even lane is multiplied by 16 so
  // that one shift and mask leave the low nibble there and the high nibble in the odd lane.
  const __m256i nibbleAlign = _mm256_set1_epi32(16 | (1 << 16));
  for (int i = 0; i < 16; ++i) {
    __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8 * i));
    __m256i lanes = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(bytes, bytes));
    __m256i values = _mm256_and_si256(_mm256_srli_epi16(_mm256_mullo_epi16(lanes, nibbleAlign), 4),
                                      broadcast(15));
    p.v[i] = decompressWord<4>(values);
  }
}

void decodeAndDecompress1(const uint8_t* in, Poly& p) {
  // Every lane sees the word's 16 bits and keeps its own: all ones where it is set, then
  // Decompress_1(1) = (q + 1) / 2.
  alignas(32) static constexpr uint16_t kBits[16] = {
      1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768};
  __m256i bitOfLane = loadConstant(kBits);
  for (int i = 0; i < 16; ++i) {
    uint16_t word;
    std::memcpy(&word, in + 2 * i, 2);
    __m256i set = _mm256_cmpeq_epi16(_mm256_and_si256(broadcast(word), bitOfLane), bitOfLane);
    p.v[i] = _mm256_and_si256(set, broadcast((kQ + 1) / 2));
  }
}

// Entry points on the portable element types.

void byteEncode12(const NttElement& f, std::span<uint8_t, kEncodedPolySize> out) {
  Poly p;
  loadPoly(f, p);
  encode12(p, out.data());
  wipe(p);
}

bool byteDecode12Checked(std::span<const uint8_t, kEncodedPolySize> in, NttElement& out) {
  Poly p;
  decode12(in.data(), p);
  __m256i tooLarge = _mm256_setzero_si256();
  for (int i = 0; i < 16; ++i) {
    tooLarge = _mm256_or_si256(tooLarge, _mm256_cmpgt_epi16(p.v[i], broadcast(kQ - 1)));
  }
  storePoly(p, out);
  return _mm256_testz_si256(tooLarge, tooLarge);  // the key is public: it may decide a branch
}

void byteDecode12(std::span<const uint8_t, kEncodedPolySize> in, NttElement& out) {
  // Values below 2^12 < 2q: one conditional subtraction is Algorithm 6's reduction mod q.
  Poly p;
  decode12(in.data(), p);
  for (int i = 0; i < 16; ++i) p.v[i] = reduceOnce(p.v[i]);
  storePoly(p, out);
  wipe(p);
}

template <int D>
void compressAndEncode(const RingElement& f, std::span<uint8_t, 32 * D> out) {
  Poly p;
  loadPoly(f, p);
  if constexpr (D == 1) {
    compress1AndEncode(p, out.data());
  } else if constexpr (D == 4) {
    compress4AndEncode(p, out.data());
  } else {
    static_assert(D == 10);
    compress10AndEncode(p, out.data());
  }
  wipe(p);
}

template <int D>
void decodeAndDecompress(std::span<const uint8_t, 32 * D> in, RingElement& out) {
  Poly p;
  if constexpr (D == 1) {
    decodeAndDecompress1(in.data(), p);
  } else if constexpr (D == 4) {
    decodeAndDecompress4(in.data(), p);
  } else {
    static_assert(D == 10);
    decodeAndDecompress10(in.data(), p);
  }
  storePoly(p, out);
  wipe(p);
}

template void compressAndEncode<1>(const RingElement&, std::span<uint8_t, 32>);
template void compressAndEncode<kDv>(const RingElement&, std::span<uint8_t, 32 * kDv>);
template void compressAndEncode<kDu>(const RingElement&, std::span<uint8_t, 32 * kDu>);
template void decodeAndDecompress<1>(std::span<const uint8_t, 32>, RingElement&);
template void decodeAndDecompress<kDv>(std::span<const uint8_t, 32 * kDv>, RingElement&);
template void decodeAndDecompress<kDu>(std::span<const uint8_t, 32 * kDu>, RingElement&);

}  // namespace korvane::mlkem768::avx2
