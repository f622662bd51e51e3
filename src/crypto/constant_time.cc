#include "crypto/constant_time.h"

#include <cstring>

namespace korvane {
namespace {

// Hides a value's provenance from the optimiser so that it cannot recognise the mask
// arithmetic below as a comparison and replace it with an early-exit loop or a branch.
template <typename T>
T valueBarrier(T v) {
#if defined(__GNUC__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

}  // namespace

uint8_t constantTimeEqualMask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Lengths are public (a ciphertext, a token): unequal lengths are unequal, and the loop
  // below must never index the shorter input past its end.
  if (a.size() != b.size()) return 0x00;
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= valueBarrier(x ^ y);
  }
  for (; i < a.size(); ++i) diff |= valueBarrier(uint64_t{a[i]} ^ b[i]);
  // Fold to one bit: (diff | -diff) has its top bit set exactly when diff != 0.
  uint64_t differs = valueBarrier((diff | (0 - diff)) >> 63);
  return static_cast<uint8_t>(differs - 1);  // 0 -> 0xFF..., 1 -> 0
}

void constantTimeSelect(uint8_t mask, std::span<const uint8_t> whenSet,
                        std::span<const uint8_t> whenClear, std::span<uint8_t> out) {
  uint8_t m = valueBarrier(mask);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>((whenSet[i] & m) | (whenClear[i] & ~m));
  }
}

}  // namespace korvane
