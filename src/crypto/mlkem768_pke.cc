#include "crypto/mlkem768_pke.h"

#include <algorithm>

#include "crypto/keccak.h"
#include "crypto/mlkem768_encoding.h"
#include "crypto/mlkem768_sampling.h"
#include "crypto/wipe.h"

namespace korvane::mlkem768 {
namespace {

void sampleMatrix(PkeEncryptionKey& ek) {
  for (uint8_t i = 0; i < kK; ++i) {
    for (uint8_t j = 0; j < kK; ++j) ek.aHat[i][j] = sampleNtt(ek.rho, j, i);
  }
}

// Row i of A-hat (for A-hat o s-hat) or column i (for A-hat^T o y-hat).
std::array<const NttElement*, kK> matrixRow(const PkeEncryptionKey& ek, size_t i) {
  return {&ek.aHat[i][0], &ek.aHat[i][1], &ek.aHat[i][2]};
}

std::array<const NttElement*, kK> matrixColumn(const PkeEncryptionKey& ek, size_t i) {
  return {&ek.aHat[0][i], &ek.aHat[1][i], &ek.aHat[2][i]};
}

std::array<const NttElement*, kK> vectorTerms(const NttVector& v) { return {&v[0], &v[1], &v[2]}; }

std::span<const uint8_t, kEncodedPolySize> polyBytes(std::span<const uint8_t> in, size_t i) {
  return in.subspan(i * kEncodedPolySize).first<kEncodedPolySize>();
}

}  // namespace

void pkeKeyGen(std::span<const uint8_t, 32> d, PkeEncryptionKey& ek, PkeDecryptionKey& dk) {
  // (rho, sigma) = G(d || k): appending k separates the parameter sets (FIPS 203 final).
  Sha3_512 g;
  g.absorb(d);
  const uint8_t rank[1] = {kK};
  g.absorb(rank);
  std::array<uint8_t, 64> rhoSigma = g.finish();
  std::span<const uint8_t, 32> sigma(rhoSigma.data() + 32, 32);
  std::copy_n(rhoSigma.begin(), 32, ek.rho.begin());
  sampleMatrix(ek);

  uint8_t n = 0;
  NttVector eHat;
  for (size_t i = 0; i < kK; ++i) {
    RingElement s = samplePolyCbd(sigma, n++);
    dk.sHat[i] = ntt(s);
    wipe(s);
  }
  for (size_t i = 0; i < kK; ++i) {
    RingElement e = samplePolyCbd(sigma, n++);
    eHat[i] = ntt(e);
    wipe(e);
  }
  for (size_t i = 0; i < kK; ++i) {
    ek.tHat[i] = add(multiplyNttsAndSum(matrixRow(ek, i), dk.sHat), eHat[i]);
  }
  wipe(eHat);
  wipe(rhoSigma);
}

void encodePkeEncryptionKey(const PkeEncryptionKey& ek,
                            std::span<uint8_t, kPkeEncryptionKeySize> out) {
  for (size_t i = 0; i < kK; ++i) {
    byteEncode12(ek.tHat[i], out.subspan(i * kEncodedPolySize).first<kEncodedPolySize>());
  }
  std::copy(ek.rho.begin(), ek.rho.end(), out.begin() + kK * kEncodedPolySize);
}

void encodePkeDecryptionKey(const PkeDecryptionKey& dk,
                            std::span<uint8_t, kPkeDecryptionKeySize> out) {
  for (size_t i = 0; i < kK; ++i) {
    byteEncode12(dk.sHat[i], out.subspan(i * kEncodedPolySize).first<kEncodedPolySize>());
  }
}

bool pkeEncryptionKeyInRange(PkeEncryptionKeyBytes in) {
  NttElement scratch;
  for (size_t i = 0; i < kK; ++i) {
    if (!byteDecode12Checked(polyBytes(in, i), scratch)) return false;
  }
  return true;
}

bool parsePkeEncryptionKey(PkeEncryptionKeyBytes in, PkeEncryptionKey& ek) {
  for (size_t i = 0; i < kK; ++i) {
    if (!byteDecode12Checked(polyBytes(in, i), ek.tHat[i])) return false;
  }
  std::copy_n(in.begin() + kK * kEncodedPolySize, 32, ek.rho.begin());
  sampleMatrix(ek);
  return true;
}

PkeDecryptionKey parsePkeDecryptionKey(std::span<const uint8_t, kPkeDecryptionKeySize> in) {
  PkeDecryptionKey dk;
  for (size_t i = 0; i < kK; ++i) dk.sHat[i] = byteDecode12(polyBytes(in, i));
  return dk;
}

void pkeEncrypt(const PkeEncryptionKey& ek, std::span<const uint8_t, 32> m,
                std::span<const uint8_t, 32> r,
                std::span<uint8_t, kCiphertextUSize + kCiphertextVSize> c) {
  uint8_t n = 0;
  NttVector yHat;
  for (size_t i = 0; i < kK; ++i) {
    RingElement y = samplePolyCbd(r, n++);
    yHat[i] = ntt(y);
    wipe(y);
  }
  // u = NTT^-1(A-hat^T o y-hat) + e1, compressed into c1 as it is produced.
  for (size_t i = 0; i < kK; ++i) {
    RingElement e1 = samplePolyCbd(r, n++);
    RingElement u = add(inverseNtt(multiplyNttsAndSum(matrixColumn(ek, i), yHat)), e1);
    compressAndEncode<kDu>(u, c.subspan(i * 32 * kDu).first<32 * kDu>());
    wipe(e1);
    wipe(u);
  }
  // v = NTT^-1(t-hat^T o y-hat) + e2 + mu, with mu = Decompress_1(ByteDecode_1(m)).
  RingElement e2 = samplePolyCbd(r, n++);
  RingElement mu = decodeAndDecompress<1>(m);
  RingElement v = add(add(inverseNtt(multiplyNttsAndSum(vectorTerms(ek.tHat), yHat)), e2), mu);
  compressAndEncode<kDv>(v, c.subspan<kCiphertextUSize, kCiphertextVSize>());
  wipe(yHat);
  wipe(e2);
  wipe(mu);
  wipe(v);
}

void pkeDecrypt(const PkeDecryptionKey& dk, PkeCiphertextBytes c, std::span<uint8_t, 32> m) {
  NttVector uHat;
  for (size_t i = 0; i < kK; ++i) {
    uHat[i] = ntt(decodeAndDecompress<kDu>(c.subspan(i * 32 * kDu).first<32 * kDu>()));
  }
  RingElement v = decodeAndDecompress<kDv>(c.subspan<kCiphertextUSize, kCiphertextVSize>());
  // w = v' - NTT^-1(s-hat^T o NTT(u')); m = ByteEncode_1(Compress_1(w)).
  RingElement sTransposeU = inverseNtt(multiplyNttsAndSum(vectorTerms(dk.sHat), uHat));
  RingElement w = sub(v, sTransposeU);
  compressAndEncode<1>(w, m);
  wipe(sTransposeU);
  wipe(w);
}

}  // namespace korvane::mlkem768
