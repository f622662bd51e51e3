#include "crypto/keccak.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "crypto/keccak_constants.h"

namespace korvane {
namespace {

using keccak_constants::kPiSource;
using keccak_constants::kRho;
using keccak_constants::kRoundConstants;

// Lanes are little-endian byte strings (FIPS 202 section B.1).
uint64_t loadLane(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

void storeLane(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, 8);
}

// One round from `a` into `e`. The output is produced a row (fixed y) at a time: chi needs only
// the five pi-moved lanes of its own row, so at most a row of them is live at once, which keeps
// register pressure low. Every loop is fully unrolled and every index is a constant.
inline void keccakRound(const uint64_t (&a)[25], uint64_t (&e)[25], uint64_t roundConstant) {
  uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int row = 0; row < 25; row += 5) {
    uint64_t b[5];  // theta, rho and pi of this output row
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      int src = kPiSource[row + x];
      b[x] = std::rotl(a[src] ^ d[src % 5], kRho[src]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) e[row + x] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);  // chi
  }
  e[0] ^= roundConstant;  // iota
}

}  // namespace

void keccakF1600(KeccakLanes& lanes) {
  uint64_t a[25], e[25];
  std::copy(lanes.begin(), lanes.end(), a);
  for (int round = 0; round < 24; round += 2) {
    keccakRound(a, e, kRoundConstants[round]);
    keccakRound(e, a, kRoundConstants[round + 1]);
  }
  std::copy(a, a + 25, lanes.begin());
  // The working copies hold the state of a sponge that may be hashing a secret.
  sodium_memzero(a, sizeof a);
  sodium_memzero(e, sizeof e);
}

KeccakSponge::~KeccakSponge() { sodium_memzero(lanes_.data(), sizeof(lanes_)); }

void KeccakSponge::absorb(std::span<const uint8_t> data) {
  if (squeezing_) std::abort();  // see the class comment
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Finish a partly filled block byte by byte.
  while (n > 0 && offset_ % 8 != 0) {
    lanes_[offset_ / 8] ^= uint64_t{*p++} << (8 * (offset_ % 8));
    --n;
    if (++offset_ == rate_) {
      keccakF1600(lanes_);
      offset_ = 0;
    }
  }
  // Whole lanes, then whole blocks, at word speed (every rate is a multiple of 8).
  while (n >= 8) {
    lanes_[offset_ / 8] ^= loadLane(p);
    p += 8;
    n -= 8;
    offset_ += 8;
    if (offset_ == rate_) {
      keccakF1600(lanes_);
      offset_ = 0;
    }
  }
  for (; n > 0; --n, ++offset_) lanes_[offset_ / 8] ^= uint64_t{*p++} << (8 * (offset_ % 8));
}

void KeccakSponge::padAndSwitchToSqueezing() {
  // The suffix bits and the first 1 of pad10*1 share the byte after the message; the final 1
  // is the top bit of the block's last byte. offset_ < rate_ always holds here.
  lanes_[offset_ / 8] ^= uint64_t{suffix_} << (8 * (offset_ % 8));
  lanes_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccakF1600(lanes_);
  offset_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) padAndSwitchToSqueezing();
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    if (offset_ == rate_) {
      keccakF1600(lanes_);
      offset_ = 0;
    }
    if (offset_ % 8 == 0 && n >= 8) {
      storeLane(p, lanes_[offset_ / 8]);
      p += 8;
      n -= 8;
      offset_ += 8;
    } else {
      *p++ = static_cast<uint8_t>(lanes_[offset_ / 8] >> (8 * (offset_ % 8)));
      --n;
      ++offset_;
    }
  }
}

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) {
  Sha3_256 h;
  h.absorb(data);
  return h.finish();
}

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data) {
  Sha3_512 h;
  h.absorb(data);
  return h.finish();
}

void shake128(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake128 x;
  x.absorb(data);
  x.squeeze(out);
}

void shake256(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake256 x;
  x.absorb(data);
  x.squeeze(out);
}

}  // namespace korvane
