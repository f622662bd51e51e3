// Four Keccak-f[1600] sponges advanced together in AVX2 registers, one 64-bit lane of each state
// per 256-bit word: the matrix expansion and noise sampling of ML-KEM's AVX2 path hash several
// independent short inputs at once, and four permutations cost little more than one.
//
// Compiled with -mavx2: call nothing here unless cpuSupportsAvx2() returned true.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

// Lane (x, y) of state s (0..3) is at index 4 (x + 5y) + s.
using KeccakLanesX4 = std::array<uint64_t, 100>;

// Keccak-f[1600] applied to each of the four states.
void keccakF1600x4(KeccakLanesX4& lanes);

// Byte access to state s alone (its first bytes, in the sponge's byte order), for schedules in
// which the four states hash different inputs at different times. At most 200 bytes.
void keccakX4XorBytes(KeccakLanesX4& lanes, int s, std::span<const uint8_t> bytes);
void keccakX4ReadBytes(const KeccakLanesX4& lanes, int s, std::span<uint8_t> out);
void keccakX4ClearState(KeccakLanesX4& lanes, int s);

// Four Keccak[c] sponges with the FIPS 202 suffix and padding, as KeccakSponge, fed four messages
// of one length at once. Wipes its state when destroyed, since the noise sampler feeds it secrets.
class KeccakX4Sponge {
 public:
  KeccakX4Sponge(size_t rateBytes, uint8_t domainSuffix);
  ~KeccakX4Sponge();
  KeccakX4Sponge(const KeccakX4Sponge&) = delete;
  KeccakX4Sponge& operator=(const KeccakX4Sponge&) = delete;

  // Absorbs and pads one message per state. Only whole messages of a common length are taken,
  // which is all ML-KEM needs (seed and index bytes); messages of different lengths, or a second
  // call, are programming errors and abort the process.
  void absorbAndPad(const std::array<std::span<const uint8_t>, 4>& messages);

  // Writes the next out[s].size() / rate whole blocks of stream s to out[s]; the four sizes are
  // equal multiples of the rate (anything else aborts).
  void squeezeBlocks(const std::array<std::span<uint8_t>, 4>& out);

 private:
  void xorBlocks(const uint8_t (&blocks)[4][200]);

  alignas(32) KeccakLanesX4 lanes_;
  size_t rate_;
  uint8_t suffix_;
  bool padded_;
};

}  // namespace korvane
