#include "crypto/mlkem768_sampling.h"

#include <array>

#include "crypto/keccak.h"
#include "crypto/wipe.h"

namespace korvane::mlkem768 {

static_assert(kEta1 == 2 && kEta2 == 2, "samplePolyCbd implements eta = 2 only");

NttElement sampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  Shake128 xof;
  xof.absorb(rho);
  const uint8_t indices[2] = {j, i};
  xof.absorb(indices);

  // Squeezing a whole SHAKE128 block at a time keeps the 3-byte groups of Algorithm 7 aligned
  // (168 = 56 * 3). Rejection here depends only on public data, so it may branch.
  NttElement a;
  std::array<uint8_t, kShake128Rate> block;
  size_t count = 0;
  while (count < kN) {
    xof.squeeze(block);
    for (size_t pos = 0; pos < block.size() && count < kN; pos += 3) {
      uint16_t d1 = static_cast<uint16_t>(block[pos] | ((block[pos + 1] & 0x0F) << 8));
      uint16_t d2 = static_cast<uint16_t>((block[pos + 1] >> 4) | (block[pos + 2] << 4));
      if (d1 < kQ) a.coeffs[count++] = FieldElement::fromCanonical(d1);
      if (d2 < kQ && count < kN) a.coeffs[count++] = FieldElement::fromCanonical(d2);
    }
  }
  return a;
}

RingElement samplePolyCbd(std::span<const uint8_t, 32> sigma, uint8_t n) {
  std::array<uint8_t, 64 * kEta1> prf;
  Shake256 xof;
  xof.absorb(sigma);
  const uint8_t counter[1] = {n};
  xof.absorb(counter);
  xof.squeeze(prf);

  // Coefficient i uses bits 4i..4i+3 (the low nibble of byte i/2 for even i):
  // f_i = (b0 + b1) - (b2 + b3). Adding each even bit to its odd neighbour turns every 2-bit field
  // of `sums` into one of those sums; there is no branch or table lookup on the (secret) bits.
  // x - y lies in [-2, 2], so x + q - y lies in [q - 2, q + 2] and one conditional
  // subtraction reduces it.
  std::array<uint16_t, kN> f;
  for (size_t i = 0; i < prf.size(); ++i) {
    uint8_t sums = static_cast<uint8_t>((prf[i] & 0x55) + ((prf[i] >> 1) & 0x55));
    f[2 * i] = static_cast<uint16_t>((sums & 3) + kQ - ((sums >> 2) & 3));
    f[2 * i + 1] = static_cast<uint16_t>(((sums >> 4) & 3) + kQ - (sums >> 6));
  }
  RingElement out;
  for (size_t i = 0; i < kN; ++i) out.coeffs[i] = fieldReduceOnce(f[i]);
  wipe(f);
  wipe(prf);
  return out;
}

}  // namespace korvane::mlkem768
