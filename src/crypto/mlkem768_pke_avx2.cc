// K-PKE (Algorithms 13, 14 and 15) on the AVX2 pieces. The structure is that of mlkem768_pke.cc;
// what differs is that the four-way Keccak samples several polynomials per pass and the
// polynomials stay in vector form from sampling or decoding to encoding.
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/mlkem768_avx2.h"
#include "crypto/mlkem768_avx2_internal.h"
#include "crypto/wipe.h"

namespace korvane::mlkem768::avx2 {
namespace {

// A-hat[i][j] = SampleNTT(rho || j || i), nine entries in passes of four; the last pass needs
// one lane.
void sampleMatrix(PkeEncryptionKey& ek) {
  for (size_t first = 0; first < kK * kK; first += 4) {
    NttElement* out[4] = {nullptr, nullptr, nullptr, nullptr};
    uint8_t indices[4][2] = {};
    for (size_t s = 0; s < 4 && first + s < kK * kK; ++s) {
      size_t i = (first + s) / kK, j = (first + s) % kK;
      out[s] = &ek.aHat[i][j];
      indices[s][0] = static_cast<uint8_t>(j);
      indices[s][1] = static_cast<uint8_t>(i);
    }
    sampleNttX4(ek.rho.data(), indices, out);
  }
}

const uint8_t* polyBytes(const uint8_t* in, size_t i) { return in + i * kEncodedPolySize; }

// Decodes and checks t-hat (FIPS 203 section 7.2, encapsulation key check 2): false if any
// 12-bit value is q or more. The key is public, so the verdict may decide a branch.
bool decodeEncryptionKeyPolys(const uint8_t* in, NttVector* tHat) {
  __m256i tooLarge = _mm256_setzero_si256();
  for (size_t i = 0; i < kK; ++i) {
    Poly p;
    decode12(polyBytes(in, i), p);
    for (int k = 0; k < 16; ++k) {
      tooLarge = _mm256_or_si256(tooLarge, _mm256_cmpgt_epi16(p.v[k], broadcast(kQ - 1)));
    }
    if (tHat != nullptr) storePoly(p, (*tHat)[i]);
  }
  return _mm256_testz_si256(tooLarge, tooLarge);
}

}  // namespace

void pkeKeyGen(std::span<const uint8_t, 32> d, PkeEncryptionKey& ek, PkeDecryptionKey& dk) {
  // (rho, sigma) = G(d || k), as in the portable pkeKeyGen.
  uint8_t dk1[33];
  std::memcpy(dk1, d.data(), 32);
  dk1[32] = kK;
  std::array<uint8_t, 64> rhoSigma = sha3_512(dk1);
  const uint8_t* sigma = rhoSigma.data() + 32;
  std::memcpy(ek.rho.data(), rhoSigma.data(), 32);
  sampleMatrix(ek);

  // s with PRF counters 0..2, e with 3..5.
  Poly s[kK], e[kK];
  samplePolyCbdX4(sigma, {0, 1, 2, 3}, {&s[0], &s[1], &s[2], &e[0]});
  samplePolyCbdX4(sigma, {4, 5, 6, 7}, {&e[1], &e[2], nullptr, nullptr});
  PreparedNtt sHat[kK];
  for (size_t i = 0; i < kK; ++i) {
    nttInPlace(s[i]);
    nttInPlace(e[i]);
    prepareForMultiply(s[i].v, sHat[i]);
    storePoly(s[i], dk.sHat[i]);
  }
  // t-hat = A-hat o s-hat + e-hat.
  for (size_t i = 0; i < kK; ++i) {
    const __m256i* row[kK] = {words(ek.aHat[i][0]), words(ek.aHat[i][1]), words(ek.aHat[i][2])};
    Poly t;
    multiplyAndSum(row, sHat, t.v);
    for (int k = 0; k < 16; ++k) t.v[k] = addReduced(t.v[k], e[i].v[k]);
    storePoly(t, ek.tHat[i]);
  }
  wipe(s);
  wipe(e);
  wipe(sHat);
  wipe(dk1);
  wipe(rhoSigma);
}

void encodePkeEncryptionKey(const PkeEncryptionKey& ek,
                            std::span<uint8_t, kPkeEncryptionKeySize> out) {
  for (size_t i = 0; i < kK; ++i) {
    Poly p;
    loadPoly(ek.tHat[i], p);
    encode12(p, out.data() + i * kEncodedPolySize);
  }
  std::memcpy(out.data() + kK * kEncodedPolySize, ek.rho.data(), 32);
}

void encodePkeDecryptionKey(const PkeDecryptionKey& dk,
                            std::span<uint8_t, kPkeDecryptionKeySize> out) {
  Poly p;
  for (size_t i = 0; i < kK; ++i) {
    loadPoly(dk.sHat[i], p);
    encode12(p, out.data() + i * kEncodedPolySize);
  }
  wipe(p);
}

bool pkeEncryptionKeyInRange(PkeEncryptionKeyBytes in) {
  return decodeEncryptionKeyPolys(in.data(), nullptr);
}

bool parsePkeEncryptionKey(PkeEncryptionKeyBytes in, PkeEncryptionKey& ek) {
  if (!decodeEncryptionKeyPolys(in.data(), &ek.tHat)) return false;
  std::memcpy(ek.rho.data(), in.data() + kK * kEncodedPolySize, 32);
  sampleMatrix(ek);
  return true;
}

void parsePkeDecryptionKey(std::span<const uint8_t, kPkeDecryptionKeySize> in,
                           PkeDecryptionKey& dk) {
  // Values below 2^12 < 2q: one conditional subtraction is Algorithm 6's reduction mod q.
  Poly p;
  for (size_t i = 0; i < kK; ++i) {
    decode12(polyBytes(in.data(), i), p);
    for (int k = 0; k < 16; ++k) p.v[k] = reduceOnce(p.v[k]);
    storePoly(p, dk.sHat[i]);
  }
  wipe(p);
}

void encryptWithNoise(const PkeEncryptionKey& ek, const uint8_t* m, EncryptionNoise& noise,
                      uint8_t* c) {
  PreparedNtt yHat[kK];
  for (size_t i = 0; i < kK; ++i) {
    nttInPlace(noise.y[i]);
    prepareForMultiply(noise.y[i].v, yHat[i]);
  }
  // u = NTT^-1(A-hat^T o y-hat) + e1, compressed into c1 as it is produced.
  Poly u;
  for (size_t i = 0; i < kK; ++i) {
    const __m256i* column[kK] = {words(ek.aHat[0][i]), words(ek.aHat[1][i]), words(ek.aHat[2][i])};
    multiplyAndSum(column, yHat, u.v);
    inverseNttInPlace(u);
    for (int k = 0; k < 16; ++k) u.v[k] = addReduced(u.v[k], noise.e1[i].v[k]);
    compress10AndEncode(u, c + i * 32 * kDu);
  }
  // v = NTT^-1(t-hat^T o y-hat) + e2 + mu, with mu = Decompress_1(ByteDecode_1(m)).
  const __m256i* tHat[kK] = {words(ek.tHat[0]), words(ek.tHat[1]), words(ek.tHat[2])};
  Poly v, mu;
  multiplyAndSum(tHat, yHat, v.v);
  inverseNttInPlace(v);
  decodeAndDecompress1(m, mu);
  for (int k = 0; k < 16; ++k) v.v[k] = addReduced(addReduced(v.v[k], noise.e2.v[k]), mu.v[k]);
  compress4AndEncode(v, c + kCiphertextUSize);
  wipe(yHat);
  wipe(u);
  wipe(v);
  wipe(mu);
}

void pkeEncrypt(const PkeEncryptionKey& ek, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r,
                std::span<uint8_t, kCiphertextUSize + kCiphertextVSize> c) {
  EncryptionNoise noise;
  samplePolyCbdX4(r.data(), {0, 1, 2, 3}, {&noise.y[0], &noise.y[1], &noise.y[2], &noise.e1[0]});
  samplePolyCbdX4(r.data(), {4, 5, 6, 7}, {&noise.e1[1], &noise.e1[2], &noise.e2, nullptr});
  encryptWithNoise(ek, m.data(), noise, c.data());
  wipe(noise);
}

void pkeDecrypt(const PkeDecryptionKey& dk, PkeCiphertextBytes c, std::span<uint8_t, 32> m) {
  PreparedNtt uHat[kK];
  Poly u;
  for (size_t i = 0; i < kK; ++i) {
    decodeAndDecompress10(c.data() + i * 32 * kDu, u);
    nttInPlace(u);
    prepareForMultiply(u.v, uHat[i]);
  }
  // w = v' - NTT^-1(s-hat^T o NTT(u')); m = ByteEncode_1(Compress_1(w)).
  const __m256i* sHat[kK] = {words(dk.sHat[0]), words(dk.sHat[1]), words(dk.sHat[2])};
  Poly w, v;
  multiplyAndSum(sHat, uHat, w.v);
  inverseNttInPlace(w);
  decodeAndDecompress4(c.data() + kCiphertextUSize, v);
  for (int k = 0; k < 16; ++k) w.v[k] = subReduced(v.v[k], w.v[k]);
  compress1AndEncode(w, m.data());
  wipe(uHat);
  wipe(u);
  wipe(w);
  wipe(v);
}

}  // namespace korvane::mlkem768::avx2
