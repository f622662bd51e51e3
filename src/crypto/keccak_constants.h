// The Keccak-f[1600] step constants, derived from their FIPS 202 definitions at compile time
// rather than typed in, so a mistyped digit cannot hide in a table. Shared by the scalar
// permutation and the four-way AVX2 one.
#pragma once

#include <array>
#include <cstdint>

namespace korvane::keccak_constants {

// rho offsets, FIPS 202 Algorithm 2: starting at (1, 0), lane t of the walk
// (x, y) <- (y, 2x + 3y) is rotated by (t + 1)(t + 2) / 2.
constexpr std::array<int, 25> makeRhoOffsets() {
  std::array<int, 25> offsets{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    offsets[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nextY = (2 * x + 3 * y) % 5;
    x = y;
    y = nextY;
  }
  return offsets;
}

// pi, FIPS 202 Algorithm 3: lane (x, y) moves to (y, 2x + 3y). The round functions build their
// output a row at a time, so they need the inverse: which lane each position is taken from.
constexpr std::array<int, 25> makePiSources() {
  std::array<int, 25> source{};
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) source[y + 5 * ((2 * x + 3 * y) % 5)] = x + 5 * y;
  }
  return source;
}

// iota, FIPS 202 Algorithms 5 and 6: bit 2^j - 1 of round ir's constant is rc(j + 7 ir), where
// rc is the output of the degree-8 LFSR x^8 + x^6 + x^5 + x^4 + 1 (feedback mask 0x71).
constexpr std::array<uint64_t, 24> makeRoundConstants() {
  std::array<uint64_t, 24> constants{};
  uint8_t lfsr = 1;
  for (int round = 0; round < 24; ++round) {
    for (int j = 0; j < 7; ++j) {
      if (lfsr & 1) constants[round] |= uint64_t{1} << ((1 << j) - 1);
      lfsr = static_cast<uint8_t>((lfsr << 1) ^ ((lfsr >> 7) * 0x71));
    }
  }
  return constants;
}

inline constexpr auto kRho = makeRhoOffsets();
inline constexpr auto kPiSource = makePiSources();
inline constexpr auto kRoundConstants = makeRoundConstants();
static_assert(kRoundConstants[0] == 0x0000000000000001 &&
              kRoundConstants[23] == 0x8000000080008008);
static_assert(kRho[1] == 1 && kRho[24] == 14);

}  // namespace korvane::keccak_constants
