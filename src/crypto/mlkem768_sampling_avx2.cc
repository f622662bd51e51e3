// SampleNTT (Algorithm 7) and SamplePolyCBD_2 (Algorithm 8) four polynomials at a time: the four
// SHAKE streams advance together in one KeccakX4Sponge, and the bytes they give are turned into
// coefficients 16 at a time.
#include <array>
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/keccak_x4_avx2.h"
#include "crypto/mlkem768_avx2.h"
#include "crypto/mlkem768_avx2_internal.h"
#include "crypto/wipe.h"

namespace korvane::mlkem768::avx2 {
namespace {

// For each 8-bit mask of accepted 16-bit lanes, the byte shuffle that moves those lanes, in
// order, to the front of a 128-bit half.
struct CompactPatterns {
  int8_t shuffle[256][16];
};

constexpr CompactPatterns kCompact = [] {
  CompactPatterns out{};
  for (int mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (int lane = 0; lane < 8; ++lane) {
      if (mask & (1 << lane)) {
        out.shuffle[mask][2 * n] = static_cast<int8_t>(2 * lane);
        out.shuffle[mask][2 * n + 1] = static_cast<int8_t>(2 * lane + 1);
        ++n;
      }
    }
    for (int i = 2 * n; i < 16; ++i) out.shuffle[mask][i] = -1;
  }
  return out;
}();

// Room past the 256 values kept: a step starts below 256 and ends with two 8-value stores.
constexpr size_t kSampleBuffer = kN + 16;

// Algorithm 7's loop over `bytes` (a multiple of 24: 16 candidates of 12 bits each), appending
// the candidates below q to out[count..] until 256 are there. The candidates come in the order
// Algorithm 7 reads them, since d1 and d2 of each 3-byte group are ByteDecode_12's two values.
// rho and so the matrix are public: the accept mask may index a table.
size_t rejectionSample(const uint8_t* bytes, size_t size, uint16_t* out, size_t count) {
  for (size_t pos = 0; pos + 24 <= size && count < kN; pos += 24) {
    __m256i candidates = unpackWord<12>(bytes + pos, kUnpack12);
    __m256i accepted = _mm256_cmpgt_epi16(broadcast(kQ), candidates);
    // Two mask bits per 16-bit lane; one of each pair gives the lane mask.
    uint32_t lanes = _pext_u32(static_cast<uint32_t>(_mm256_movemask_epi8(accepted)), 0x55555555);
    uint32_t lowMask = lanes & 0xFF, highMask = lanes >> 8;
    __m128i low = _mm_shuffle_epi8(
        _mm256_castsi256_si128(candidates),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact.shuffle[lowMask])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), low);
    count += static_cast<size_t>(_mm_popcnt_u32(lowMask));
    __m128i high = _mm_shuffle_epi8(
        _mm256_extracti128_si256(candidates, 1),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCompact.shuffle[highMask])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), high);
    count += static_cast<size_t>(_mm_popcnt_u32(highMask));
  }
  return count;
}

}  // namespace

// SamplePolyCBD_2 of 128 PRF bytes: coefficient i is (b0 + b1) - (b2 + b3) for bits 4i..4i+3,
// the low nibble of byte i/2 for even i, as in the portable samplePolyCbd. Adding each even bit
// to its odd neighbour gives the 2-bit sums; per nibble, (b0 + b1) + 2 - (b2 + b3) lies in
// [0, 4] and so never borrows from its neighbour. Widened to 16 bits, that is f + 2; adding
// q - 2 and one conditional subtraction give f mod q. No branch or index depends on the bits.
void samplePolyCbdFromBytes(const uint8_t* bytes, Poly& p) {
  const __m256i m55 = _mm256_set1_epi8(0x55), m33 = _mm256_set1_epi8(0x33);
  const __m256i m0f = _mm256_set1_epi8(0x0F), twos = _mm256_set1_epi8(0x22);
  for (int t = 0; t < 4; ++t) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32 * t));
    __m256i sums =
        _mm256_add_epi8(_mm256_and_si256(x, m55), _mm256_and_si256(_mm256_srli_epi16(x, 1), m55));
    __m256i first = _mm256_and_si256(sums, m33);
    __m256i second = _mm256_and_si256(_mm256_srli_epi16(sums, 2), m33);
    __m256i shifted = _mm256_sub_epi8(_mm256_add_epi8(first, twos), second);
    __m256i low = _mm256_and_si256(shifted, m0f);
    __m256i high = _mm256_and_si256(_mm256_srli_epi16(shifted, 4), m0f);
    // Byte k of `low`/`high` holds coefficients 2k / 2k + 1; interleaving puts them in order
    // within each 128-bit half.
    __m256i first32 = _mm256_unpacklo_epi8(low, high);   // coefficients 0..15 | 32..47
    __m256i second32 = _mm256_unpackhi_epi8(low, high);  // 16..31 | 48..63
    __m256i widened[4] = {
        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(first32)),
        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(second32)),
        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(first32, 1)),
        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(second32, 1)),
    };
    for (int k = 0; k < 4; ++k) {
      p.v[4 * t + k] = reduceOnce(_mm256_add_epi16(widened[k], broadcast(kQ - 2)));
    }
  }
}

void sampleNttX4(const uint8_t* rho, const uint8_t (&indices)[4][2], NttElement* const (&out)[4]) {
  uint8_t seeds[4][34];
  for (int s = 0; s < 4; ++s) {
    std::memcpy(seeds[s], rho, 32);
    seeds[s][32] = indices[s][0];
    seeds[s][33] = indices[s][1];
  }
  KeccakX4Sponge xof(kShake128Rate, 0x1F);
  xof.absorbAndPad({std::span<const uint8_t>(seeds[0]), std::span<const uint8_t>(seeds[1]),
                    std::span<const uint8_t>(seeds[2]), std::span<const uint8_t>(seeds[3])});

  // Three blocks give 336 candidates, of which 256 are accepted unless fewer than 256 / 336 of
  // them fall below q, an 81% chance each; further blocks are squeezed for all four streams
  // while any needs them.
  constexpr size_t kFirstBlocks = 3;
  alignas(32) uint8_t bytes[4][kFirstBlocks * kShake128Rate];
  alignas(32) uint16_t values[4][kSampleBuffer];
  size_t count[4] = {0, 0, 0, 0};
  size_t size = sizeof(bytes[0]);
  for (bool more = true; more;) {
    xof.squeezeBlocks({std::span<uint8_t>(bytes[0], size), std::span<uint8_t>(bytes[1], size),
                       std::span<uint8_t>(bytes[2], size), std::span<uint8_t>(bytes[3], size)});
    more = false;
    for (int s = 0; s < 4; ++s) {
      if (out[s] == nullptr) continue;  // a lane the caller does not need
      count[s] = rejectionSample(bytes[s], size, values[s], count[s]);
      more = more || count[s] < kN;
    }
    size = kShake128Rate;
  }
  for (int s = 0; s < 4; ++s) {
    if (out[s] == nullptr) continue;
    for (int i = 0; i < 16; ++i) {
      _mm256_storeu_si256(words(*out[s]) + i,
                          _mm256_load_si256(reinterpret_cast<const __m256i*>(values[s]) + i));
    }
  }
}

void samplePolyCbdX4(const uint8_t* sigma, const uint8_t (&n)[4], Poly* const (&out)[4]) {
  // PRF_2(sigma, n) = SHAKE256(sigma || n, 128 bytes), within the first 136-byte block.
  uint8_t seeds[4][33];
  for (int s = 0; s < 4; ++s) {
    std::memcpy(seeds[s], sigma, 32);
    seeds[s][32] = n[s];
  }
  alignas(32) uint8_t bytes[4][kShake256Rate];
  {
    KeccakX4Sponge prf(kShake256Rate, 0x1F);
    prf.absorbAndPad({std::span<const uint8_t>(seeds[0]), std::span<const uint8_t>(seeds[1]),
                      std::span<const uint8_t>(seeds[2]), std::span<const uint8_t>(seeds[3])});
    prf.squeezeBlocks({std::span<uint8_t>(bytes[0]), std::span<uint8_t>(bytes[1]),
                       std::span<uint8_t>(bytes[2]), std::span<uint8_t>(bytes[3])});
  }
  static_assert(64 * kEta1 <= kShake256Rate);
  for (int s = 0; s < 4; ++s) {
    if (out[s] != nullptr) samplePolyCbdFromBytes(bytes[s], *out[s]);
  }
  wipe(seeds);
  wipe(bytes);
}

// Entry points on the portable element types.

void sampleNttX4(std::span<const uint8_t, 32> rho, const std::array<std::array<uint8_t, 2>, 4>& ji,
                 const std::array<NttElement*, 4>& out) {
  uint8_t indices[4][2];
  for (int s = 0; s < 4; ++s) {
    indices[s][0] = ji[s][0];
    indices[s][1] = ji[s][1];
  }
  NttElement* const targets[4] = {out[0], out[1], out[2], out[3]};
  sampleNttX4(rho.data(), indices, targets);
}

void samplePolyCbdX4(std::span<const uint8_t, 32> sigma, const std::array<uint8_t, 4>& n,
                     const std::array<RingElement*, 4>& out) {
  Poly polys[4];
  Poly* const targets[4] = {&polys[0], &polys[1], &polys[2], &polys[3]};
  const uint8_t counters[4] = {n[0], n[1], n[2], n[3]};
  samplePolyCbdX4(sigma.data(), counters, targets);
  for (int s = 0; s < 4; ++s) storePoly(polys[s], *out[s]);
  wipe(polys);
}

}  // namespace korvane::mlkem768::avx2
