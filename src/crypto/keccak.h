// Keccak-f[1600] and the FIPS 202 functions ML-KEM is built from: SHA3-256 (H), SHA3-512 (G),
// SHAKE128 (matrix sampling) and SHAKE256 (PRF and J).
//
// Every sponge absorbs in as many pieces as the caller likes and then squeezes in as many pieces
// as it likes; the output does not depend on how input or output is split. Sponges wipe their
// state when destroyed because ML-KEM feeds them secrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane {

// Keccak-f[1600] on 25 lanes; lane (x, y) is at index x + 5y (FIPS 202 section 3.1.2).
using KeccakLanes = std::array<uint64_t, 25>;
void keccakF1600(KeccakLanes& lanes);

// A Keccak[c] sponge with the FIPS 202 domain-separation suffix and pad10*1; the rate is a
// multiple of 8 below 200 (the aliases below are the ones in use). Absorb all input first, then
// squeeze; absorbing after the first squeeze is a programming error and aborts the process
// rather than silently producing unrelated output.
class KeccakSponge {
 public:
  KeccakSponge(size_t rateBytes, uint8_t domainSuffix) : rate_(rateBytes), suffix_(domainSuffix) {}
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(std::span<const uint8_t> data);
  void squeeze(std::span<uint8_t> out);

 private:
  void padAndSwitchToSqueezing();

  KeccakLanes lanes_{};
  size_t rate_;
  size_t offset_ = 0;  // bytes of the current block already absorbed or squeezed
  uint8_t suffix_;
  bool squeezing_ = false;
};

inline constexpr size_t kSha3_256Rate = 136;
inline constexpr size_t kSha3_512Rate = 72;
inline constexpr size_t kShake128Rate = 168;
inline constexpr size_t kShake256Rate = 136;

// Fixed-output hash: absorb, then finish() once (a second call would continue the output
// stream instead of repeating the digest).
template <size_t Rate, size_t DigestSize>
class Sha3 {
 public:
  static constexpr size_t kDigestSize = DigestSize;
  void absorb(std::span<const uint8_t> data) { sponge_.absorb(data); }
  std::array<uint8_t, DigestSize> finish() {
    std::array<uint8_t, DigestSize> digest;
    sponge_.squeeze(digest);
    return digest;
  }

 private:
  KeccakSponge sponge_{Rate, 0x06};
};

using Sha3_256 = Sha3<kSha3_256Rate, 32>;
using Sha3_512 = Sha3<kSha3_512Rate, 64>;

// Extendable-output function: absorb, then squeeze any amount in any pieces.
template <size_t Rate>
class Shake {
 public:
  static constexpr size_t kRate = Rate;
  void absorb(std::span<const uint8_t> data) { sponge_.absorb(data); }
  void squeeze(std::span<uint8_t> out) { sponge_.squeeze(out); }

 private:
  KeccakSponge sponge_{Rate, 0x1F};
};

using Shake128 = Shake<kShake128Rate>;
using Shake256 = Shake<kShake256Rate>;

// One-shot forms.
std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data);
void shake128(std::span<const uint8_t> data, std::span<uint8_t> out);
void shake256(std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace korvane
