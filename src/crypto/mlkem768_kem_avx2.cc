// Decaps_internal (Algorithm 18) on the AVX2 path. Most of its Keccak work is J(z || c): 1120
// bytes, nine SHAKE256 permutations one after another. A four-way permutation costs about as
// much as one scalar permutation, so J runs in state 0 of a KeccakLanesX4 while the other states
// do the rest of the hashing alongside it: G(m' || H(ek)) in state 1 during J's first
// permutation, then the seven PRF_2(r', n) blocks of the re-encryption in states 1..3 during
// the next three. Nine four-way permutations replace ten scalar and two four-way ones.
#include <cstring>

#include "crypto/constant_time.h"
#include "crypto/keccak.h"
#include "crypto/keccak_x4_avx2.h"
#include "crypto/mlkem768_avx2.h"
#include "crypto/mlkem768_avx2_internal.h"
#include "crypto/wipe.h"

namespace korvane::mlkem768::avx2 {
namespace {

constexpr size_t kCiphertextBytes = kCiphertextUSize + kCiphertextVSize;
constexpr size_t kJBlocks = (32 + kCiphertextBytes) / kShake256Rate + 1;  // with its padding
static_assert(kJBlocks == 9);
constexpr size_t kPrfBlocks = 2 * kK + 1;  // y, e1, e2

// A message that fits one block, padded as the sponges pad it (FIPS 202 suffix, pad10*1).
template <size_t Rate>
struct PaddedBlock {
  uint8_t bytes[Rate];
};

template <size_t Rate>
void pad(PaddedBlock<Rate>& block, size_t length, uint8_t suffix) {
  std::memset(block.bytes + length, 0, Rate - length);
  block.bytes[length] ^= suffix;
  block.bytes[Rate - 1] ^= 0x80;
}

}  // namespace

void decapsulate(const PkeEncryptionKey& ek, const PkeDecryptionKey& dk,
                 std::span<const uint8_t, 32> ekHash, std::span<const uint8_t, 32> z,
                 PkeCiphertextBytes c, std::span<uint8_t, 32> sharedKey) {
  uint8_t mPrime[32];
  avx2::pkeDecrypt(dk, c, mPrime);  // qualified: the portable one is found through the arguments

  // z || c with J's padding, block by block in state 0.
  alignas(32) uint8_t jInput[kJBlocks * kShake256Rate];
  std::memcpy(jInput, z.data(), 32);
  std::memcpy(jInput + 32, c.data(), kCiphertextBytes);
  std::memset(jInput + 32 + kCiphertextBytes, 0, sizeof(jInput) - 32 - kCiphertextBytes);
  jInput[32 + kCiphertextBytes] ^= 0x1F;
  jInput[sizeof(jInput) - 1] ^= 0x80;

  // (K', r') = G(m' || H(ek)), Algorithm 18 line 7: SHA3-512, one block.
  PaddedBlock<kSha3_512Rate> g;
  std::memcpy(g.bytes, mPrime, 32);
  std::memcpy(g.bytes + 32, ekHash.data(), 32);
  pad(g, 64, 0x06);

  alignas(32) KeccakLanesX4 lanes{};
  uint8_t kr[64];
  PaddedBlock<kShake256Rate> prfInput;
  uint8_t prf[kPrfBlocks][64 * kEta1];
  size_t prfStarted = 0, prfDone = 0;
  for (size_t step = 0; step < kJBlocks; ++step) {
    keccakX4XorBytes(lanes, 0,
                     std::span<const uint8_t>(jInput + step * kShake256Rate, kShake256Rate));
    if (step == 0) {
      keccakX4XorBytes(lanes, 1, g.bytes);
    } else {
      // States 1..3 take the next PRF_2(r', n) = SHAKE256(r' || n) blocks.
      for (int s = 1; s <= 3 && prfStarted < kPrfBlocks; ++s, ++prfStarted) {
        std::memcpy(prfInput.bytes, kr + 32, 32);
        prfInput.bytes[32] = static_cast<uint8_t>(prfStarted);
        pad(prfInput, 33, 0x1F);
        keccakX4ClearState(lanes, s);
        keccakX4XorBytes(lanes, s, prfInput.bytes);
      }
    }
    keccakF1600x4(lanes);
    if (step == 0) {
      keccakX4ReadBytes(lanes, 1, kr);
    } else {
      for (int s = 1; s <= 3 && prfDone < prfStarted; ++s, ++prfDone) {
        keccakX4ReadBytes(lanes, s, prf[prfDone]);
      }
    }
  }
  uint8_t kBar[32];  // J(z || c)
  keccakX4ReadBytes(lanes, 0, kBar);

  EncryptionNoise noise;
  for (size_t i = 0; i < kK; ++i) {
    samplePolyCbdFromBytes(prf[i], noise.y[i]);
    samplePolyCbdFromBytes(prf[kK + i], noise.e1[i]);
  }
  samplePolyCbdFromBytes(prf[2 * kK], noise.e2);
  uint8_t cPrime[kCiphertextBytes];
  encryptWithNoise(ek, mPrime, noise, cPrime);

  // Whether c was genuine must not show in timing: select K' or K-bar with a mask.
  uint8_t genuine = constantTimeEqualMask(c, cPrime);
  constantTimeSelect(genuine, std::span<const uint8_t>(kr, 32), kBar, sharedKey);
  wipe(mPrime);
  wipe(jInput);
  wipe(g);
  wipe(lanes);
  wipe(kr);
  wipe(prfInput);
  wipe(prf);
  wipe(kBar);
  wipe(noise);
  wipe(cPrime);
}

}  // namespace korvane::mlkem768::avx2
