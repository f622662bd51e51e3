#include "crypto/keccak_x4_avx2.h"

#include <immintrin.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "crypto/keccak_constants.h"

namespace korvane {
namespace {

using keccak_constants::kPiSource;
using keccak_constants::kRho;
using keccak_constants::kRoundConstants;

// Rotation of each 64-bit lane left by N. AVX2 has no 64-bit rotate: two shifts and an OR,
// except for the byte-sized rotations (8 and 56), which one byte shuffle does.
template <int N>
inline __m256i rotl64(__m256i x) {
  if constexpr (N == 0) {
    return x;
  } else if constexpr (N == 8) {
    const __m256i bytesUp = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                             7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(x, bytesUp);
  } else if constexpr (N == 56) {
    const __m256i bytesDown =
        _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6, 7,
                         0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(x, bytesDown);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
  }
}

// theta (with d, the column parities already combined), rho, pi and chi for output row Row,
// as the scalar round does it: only the five lanes of one row are live at a time.
template <int Row>
inline void outputRow(const __m256i (&a)[25], const __m256i (&d)[5], __m256i (&e)[25]) {
  constexpr int s0 = kPiSource[Row], s1 = kPiSource[Row + 1], s2 = kPiSource[Row + 2],
                s3 = kPiSource[Row + 3], s4 = kPiSource[Row + 4];
  __m256i b0 = rotl64<kRho[s0]>(_mm256_xor_si256(a[s0], d[s0 % 5]));
  __m256i b1 = rotl64<kRho[s1]>(_mm256_xor_si256(a[s1], d[s1 % 5]));
  __m256i b2 = rotl64<kRho[s2]>(_mm256_xor_si256(a[s2], d[s2 % 5]));
  __m256i b3 = rotl64<kRho[s3]>(_mm256_xor_si256(a[s3], d[s3 % 5]));
  __m256i b4 = rotl64<kRho[s4]>(_mm256_xor_si256(a[s4], d[s4 % 5]));
  e[Row] = _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
  e[Row + 1] = _mm256_xor_si256(b1, _mm256_andnot_si256(b2, b3));
  e[Row + 2] = _mm256_xor_si256(b2, _mm256_andnot_si256(b3, b4));
  e[Row + 3] = _mm256_xor_si256(b3, _mm256_andnot_si256(b4, b0));
  e[Row + 4] = _mm256_xor_si256(b4, _mm256_andnot_si256(b0, b1));
}

inline void keccakRoundX4(const __m256i (&a)[25], __m256i (&e)[25], uint64_t roundConstant) {
  __m256i c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    c[x] = _mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]),
                            _mm256_xor_si256(_mm256_xor_si256(a[x + 10], a[x + 15]), a[x + 20]));
  }
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotl64<1>(c[(x + 1) % 5]));
  outputRow<0>(a, d, e);
  outputRow<5>(a, d, e);
  outputRow<10>(a, d, e);
  outputRow<15>(a, d, e);
  outputRow<20>(a, d, e);
  e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(roundConstant)));
}

// Four rows of four 64-bit words, transposed: out[i] word s = in[s] word i. Its own inverse, so
// it serves both to gather four states' bytes into lanes and to scatter lanes back into bytes.
inline void transpose4x4(const __m256i (&in)[4], __m256i (&out)[4]) {
  __m256i t0 = _mm256_unpacklo_epi64(in[0], in[1]);  // in0.w0 in1.w0 | in0.w2 in1.w2
  __m256i t1 = _mm256_unpackhi_epi64(in[0], in[1]);  // in0.w1 in1.w1 | in0.w3 in1.w3
  __m256i t2 = _mm256_unpacklo_epi64(in[2], in[3]);
  __m256i t3 = _mm256_unpackhi_epi64(in[2], in[3]);
  out[0] = _mm256_permute2x128_si256(t0, t2, 0x20);
  out[1] = _mm256_permute2x128_si256(t1, t3, 0x20);
  out[2] = _mm256_permute2x128_si256(t0, t2, 0x31);
  out[3] = _mm256_permute2x128_si256(t1, t3, 0x31);
}

uint64_t loadLane(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // x86-64 is little-endian, as the lanes are (FIPS 202 section B.1)
  return v;
}

}  // namespace

void keccakF1600x4(KeccakLanesX4& lanes) {
  __m256i* words = reinterpret_cast<__m256i*>(lanes.data());
  __m256i a[25], e[25];
  for (int i = 0; i < 25; ++i) a[i] = _mm256_loadu_si256(words + i);
  for (int round = 0; round < 24; round += 2) {
    keccakRoundX4(a, e, kRoundConstants[round]);
    keccakRoundX4(e, a, kRoundConstants[round + 1]);
  }
  for (int i = 0; i < 25; ++i) _mm256_storeu_si256(words + i, a[i]);
  // The working copies hold the states of sponges that may be hashing secrets.
  sodium_memzero(a, sizeof a);
  sodium_memzero(e, sizeof e);
}

void keccakX4XorBytes(KeccakLanesX4& lanes, int s, std::span<const uint8_t> bytes) {
  if (bytes.size() > 200) std::abort();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) lanes[4 * (i / 8) + s] ^= loadLane(bytes.data() + i);
  for (; i < bytes.size(); ++i) lanes[4 * (i / 8) + s] ^= uint64_t{bytes[i]} << (8 * (i % 8));
}

void keccakX4ReadBytes(const KeccakLanesX4& lanes, int s, std::span<uint8_t> out) {
  if (out.size() > 200) std::abort();
  size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) std::memcpy(out.data() + i, &lanes[4 * (i / 8) + s], 8);
  for (; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(lanes[4 * (i / 8) + s] >> (8 * (i % 8)));
}

void keccakX4ClearState(KeccakLanesX4& lanes, int s) {
  for (size_t i = 0; i < 25; ++i) lanes[4 * i + s] = 0;
}

KeccakX4Sponge::KeccakX4Sponge(size_t rateBytes, uint8_t domainSuffix)
    : lanes_{}, rate_(rateBytes), suffix_(domainSuffix), padded_(false) {
  if (rate_ == 0 || rate_ % 8 != 0 || rate_ >= 200) std::abort();
}

KeccakX4Sponge::~KeccakX4Sponge() { sodium_memzero(lanes_.data(), sizeof(lanes_)); }

void KeccakX4Sponge::xorBlocks(const uint8_t (&blocks)[4][200]) {
  __m256i* words = reinterpret_cast<__m256i*>(lanes_.data());
  size_t lane = 0;
  for (; lane + 4 <= rate_ / 8; lane += 4) {
    __m256i rows[4], columns[4];
    for (int s = 0; s < 4; ++s) {
      rows[s] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blocks[s] + 8 * lane));
    }
    transpose4x4(rows, columns);
    for (size_t i = 0; i < 4; ++i) {
      __m256i* w = words + lane + i;
      _mm256_storeu_si256(w, _mm256_xor_si256(_mm256_loadu_si256(w), columns[i]));
    }
  }
  for (; lane < rate_ / 8; ++lane) {
    for (int s = 0; s < 4; ++s) lanes_[4 * lane + s] ^= loadLane(blocks[s] + 8 * lane);
  }
}

void KeccakX4Sponge::absorbAndPad(const std::array<std::span<const uint8_t>, 4>& messages) {
  size_t length = messages[0].size();
  if (padded_) std::abort();
  for (const auto& m : messages) {
    if (m.size() != length) std::abort();
  }
  alignas(32) uint8_t blocks[4][200];
  for (size_t offset = 0;; offset += rate_) {
    // A message that ends exactly on a block boundary still gets a block of padding, as in the
    // scalar sponge.
    size_t remaining = length - offset;
    bool last = remaining < rate_;
    size_t take = last ? remaining : rate_;
    for (int s = 0; s < 4; ++s) {
      std::memset(blocks[s], 0, sizeof(blocks[s]));
      if (take > 0) std::memcpy(blocks[s], messages[s].data() + offset, take);
      if (last) {
        blocks[s][take] ^= suffix_;
        blocks[s][rate_ - 1] ^= 0x80;
      }
    }
    xorBlocks(blocks);
    if (last) break;
    keccakF1600x4(lanes_);
  }
  sodium_memzero(blocks, sizeof(blocks));
  padded_ = true;
}

void KeccakX4Sponge::squeezeBlocks(const std::array<std::span<uint8_t>, 4>& out) {
  size_t size = out[0].size();
  if (!padded_ || size % rate_ != 0) std::abort();
  for (const auto& o : out) {
    if (o.size() != size) std::abort();
  }
  const __m256i* words = reinterpret_cast<const __m256i*>(lanes_.data());
  for (size_t offset = 0; offset < size; offset += rate_) {
    keccakF1600x4(lanes_);
    size_t lane = 0;
    for (; lane + 4 <= rate_ / 8; lane += 4) {
      __m256i columns[4], rows[4];
      for (size_t i = 0; i < 4; ++i) columns[i] = _mm256_loadu_si256(words + lane + i);
      transpose4x4(columns, rows);
      for (int s = 0; s < 4; ++s) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[s].data() + offset + 8 * lane), rows[s]);
      }
    }
    for (; lane < rate_ / 8; ++lane) {
      for (int s = 0; s < 4; ++s)
        std::memcpy(out[s].data() + offset + 8 * lane, &lanes_[4 * lane + s], 8);
    }
  }
}

}  // namespace korvane
