// Comparison and selection whose running time does not depend on the bytes compared, for the
// implicit-rejection step of ML-KEM decapsulation (FIPS 203 Algorithm 18, lines 9-11).
#pragma once

#include <cstdint>
#include <span>

namespace korvane {

// 0xFF when a and b have the same length and hold the same bytes, 0x00 otherwise; inputs of
// different lengths are refused without reading either.
uint8_t constantTimeEqualMask(std::span<const uint8_t> a, std::span<const uint8_t> b);

// out = mask ? whenSet : whenClear, byte by byte, for mask 0xFF or 0x00; all three spans have
// the same length. `out` may alias either input.
void constantTimeSelect(uint8_t mask, std::span<const uint8_t> whenSet,
                        std::span<const uint8_t> whenClear, std::span<uint8_t> out);

}  // namespace korvane
