// The binary register frame: ctLen, ciphertext, nonce and the sealed record up to the
// phone's half-close, read through the pairing connection's buffered reader. The first
// input byte chooses the read size. An accepted frame must account for exactly the bytes
// of the stream, within the bounds the reader promises.
#include <cstdint>

#include "crypto/aead.h"
#include "fuzz_support.h"
#include "pairing/pair_exchange.h"
#include "wire/pairing.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView stream(data + 1, size - 1);
  fuzz::MemReader mem(stream, data[0] % 29);
  BufReader br(mem, kPairReaderSize);
  auto f = readPairBinaryFrame(br);
  if (!f) return 0;
  FUZZ_CHECK(stream.size() >= 2);
  const std::size_t ctLen = std::size_t{stream[0]} << 8 | stream[1];
  FUZZ_CHECK(ctLen >= 1 && ctLen <= kPairCtLenMax && f->ct.size() == ctLen);
  FUZZ_CHECK(f->sealed.size() >= aead::kTagSize && f->sealed.size() <= kPairSealedMax);
  const std::size_t used = 2 + ctLen + aead::kNonceSize + f->sealed.size();
  FUZZ_CHECK(used <= stream.size());
  // Everything up to the bound is taken; only bytes past it stay unread.
  FUZZ_CHECK(used == stream.size() || f->sealed.size() == kPairSealedMax);
  FUZZ_CHECK(std::equal(f->ct.begin(), f->ct.end(), stream.begin() + 2));
  FUZZ_CHECK(std::equal(f->nonce.begin(), f->nonce.end(), stream.begin() + 2 + ctLen));
  FUZZ_CHECK(std::equal(f->sealed.begin(), f->sealed.end(),
                        stream.begin() + 2 + ctLen + aead::kNonceSize));
  return 0;
}
