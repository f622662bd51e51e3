// Google Benchmark figures for the crypto floor of one message: ML-KEM-768 key generation,
// encapsulation and decapsulation (genuine and implicitly rejected), HKDF of a message key and
// XChaCha20-Poly1305 open of a typical 300-byte message; and what version 4 adds to it: its
// two message keys, and sealing the reply record the daemon sends back (and opening it, the
// phone's share).
#include <benchmark/benchmark.h>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/mlkem768.h"
#include "wire/message_frame.h"
#include "wire/reply.h"

namespace {

using namespace korvane;

mlkem768::Seed fixedSeed() {
  mlkem768::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  return seed;
}

const std::array<uint8_t, 32> kM = {1, 2, 3};

void BM_MlKem768KeyGen(benchmark::State& state) {
  auto seed = fixedSeed();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem768::DecapsulationKey::fromSeed(seed));
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encaps(benchmark::State& state) {
  auto key = mlkem768::DecapsulationKey::fromSeed(fixedSeed()).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mlkem768::encapsulateInternal(key.encapsulationKey(), kM));
  }
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  auto key = mlkem768::DecapsulationKey::fromSeed(fixedSeed()).value();
  auto ct = mlkem768::encapsulateInternal(key.encapsulationKey(), kM).value().ciphertext;
  if (state.range(0) == 1) ct[5] ^= 1;  // implicit rejection must cost the same
  for (auto _ : state) benchmark::DoNotOptimize(key.decapsulate(ct));
}
BENCHMARK(BM_MlKem768Decaps)->Arg(0)->Arg(1)->ArgNames({"rejected"});

void BM_HkdfSha256MessageKey(benchmark::State& state) {
  std::array<uint8_t, 32> salt{}, ikm{}, out;
  const std::string_view info = "korvane/msg-aead/v3";
  std::span<const uint8_t> infoBytes(reinterpret_cast<const uint8_t*>(info.data()), info.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(hkdfSha256Into(salt, ikm, infoBytes, out));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HkdfSha256MessageKey);

void BM_XChaCha20Poly1305Open(benchmark::State& state) {
  std::array<uint8_t, aead::kKeySize> key{};
  std::array<uint8_t, aead::kNonceSize> nonce{};
  std::vector<uint8_t> plaintext(state.range(0), 'a'), out(state.range(0));
  auto sealed = aead::seal(key, nonce, plaintext, {}).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead::openInto(key, nonce, sealed, {}, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_XChaCha20Poly1305Open)->Arg(300);

void BM_MessageKeysV4(benchmark::State& state) {
  std::array<uint8_t, 32> deviceKey{}, shared{};
  for (auto _ : state) benchmark::DoNotOptimize(deriveMessageKeysV4(deviceKey, shared));
}
BENCHMARK(BM_MessageKeysV4);

// A typical answer: a typing failure with the daemon's reason in words.
ServerReply typicalReply() {
  ServerReply r =
      makeReply(42, kStatusInjectFailed, kStageInject, kReasonInternalError, "inject failed");
  r.detail = "focus moved after 3 of 12 characters";
  return r;
}

void BM_SealReplyV4(benchmark::State& state) {
  const ServerReply r = typicalReply();
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 24> requestNonce{}, replyNonce{};
  for (auto _ : state) benchmark::DoNotOptimize(sealReplyFrame(r, key, requestNonce, replyNonce));
}
BENCHMARK(BM_SealReplyV4);

void BM_OpenReplyV4(benchmark::State& state) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 24> requestNonce{}, replyNonce{};
  const Bytes frame = sealReplyFrame(typicalReply(), key, requestNonce, replyNonce).value();
  for (auto _ : state) benchmark::DoNotOptimize(openReplyFrame(frame, key, requestNonce));
}
BENCHMARK(BM_OpenReplyV4);

}  // namespace

BENCHMARK_MAIN();
