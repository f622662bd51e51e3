// korvane-crypto-bench [--portable] OP COUNT
//
// Runs exactly COUNT operations of OP (keygen, encaps, decaps, hkdf, open) on fixed inputs and
// prints nanoseconds per operation, with the ML-KEM implementation that ran them. Inputs are
// fixed (seed, encapsulation randomness, keys, nonce) so that runs are repeatable, in particular
// instruction counts under callgrind:
//   valgrind --tool=callgrind korvane-crypto-bench decaps 1
//   valgrind --tool=callgrind korvane-crypto-bench decaps 101
// and divide the difference of the totals by 100. ML-KEM runs on the implementation the library
// chooses (AVX2 where the processor has it); --portable, or KORVANE_MLKEM_PORTABLE=1 in the
// environment, makes it the portable one.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/mlkem768.h"
#include "wire/protocol.h"

namespace {

using namespace korvane;

// Folding every result into a volatile byte keeps the compiler from dropping the work.
volatile uint8_t sink;

template <typename Bytes>
void consume(const Bytes& b) {
  sink = sink ^ b[0];
}


std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

mlkem768::Seed fixedSeed() {
  mlkem768::Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
  return seed;
}

// Builds the fixed inputs for `op` and returns one operation to repeat; empty on bad OP.
std::function<bool()> makeOperation(std::string_view op) {
  static const mlkem768::Seed seed = fixedSeed();
  static const std::array<uint8_t, 32> m = [] {
    std::array<uint8_t, 32> a;
    a.fill(0x42);
    return a;
  }();

  if (op == "keygen") {
    return [] {
      auto key = mlkem768::DecapsulationKey::fromSeed(seed);
      if (!key) return false;
      consume(key->encapsulationKey());
      return true;
    };
  }
  auto key = std::make_shared<mlkem768::DecapsulationKey>(
      std::move(mlkem768::DecapsulationKey::fromSeed(seed).value()));
  if (op == "encaps") {
    return [key] {
      auto enc = mlkem768::encapsulateInternal(key->encapsulationKey(), m);
      if (!enc) return false;
      consume(enc->ciphertext);
      return true;
    };
  }
  if (op == "decaps") {
    auto ct = std::make_shared<mlkem768::Ciphertext>(
        mlkem768::encapsulateInternal(key->encapsulationKey(), m).value().ciphertext);
    return [key, ct] {
      auto shared = key->decapsulate(*ct);
      if (!shared) return false;
      consume(*shared);
      return true;
    };
  }
  if (op == "hkdf") {
    return [] {
      std::array<uint8_t, 32> salt{}, ikm{}, out;
      salt.fill(1);
      ikm.fill(2);
      if (!hkdfSha256Into(salt, ikm, asBytes(msgKeyInfoLabel), out)) return false;
      consume(out);
      return true;
    };
  }
  if (op == "open") {
    std::array<uint8_t, aead::kKeySize> aeadKey;
    aeadKey.fill(3);
    std::array<uint8_t, aead::kNonceSize> nonce;
    nonce.fill(4);
    std::vector<uint8_t> plaintext(300, 'a');
    auto sealed = std::make_shared<std::vector<uint8_t>>(
        aead::seal(aeadKey, nonce, plaintext, asBytes("KVP1")).value());
    return [aeadKey, nonce, sealed] {
      std::array<uint8_t, 300> out;
      if (!aead::openInto(aeadKey, nonce, *sealed, asBytes("KVP1"), out)) return false;
      consume(out);
      return true;
    };
  }
  return {};
}

int usage() {
  std::fprintf(stderr,
               "usage: korvane-crypto-bench [--portable] keygen|encaps|decaps|hkdf|open COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--portable") {
    mlkem768::selectImplementation(mlkem768::Implementation::kPortable);
    ++argv;
    --argc;
  }
  if (argc != 3) return usage();
  std::string_view op = argv[1], countText = argv[2];
  unsigned long count = 0;
  auto [end, ec] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
  if (ec != std::errc() || end != countText.data() + countText.size() || count == 0) {
    return usage();
  }
  std::function<bool()> operation = makeOperation(op);
  if (!operation) return usage();

  auto start = std::chrono::steady_clock::now();
  for (unsigned long i = 0; i < count; ++i) {
    if (!operation()) {
      std::fprintf(stderr, "korvane-crypto-bench: %s failed\n", argv[1]);
      return 1;
    }
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  double ns = std::chrono::duration<double, std::nano>(elapsed).count() / count;
  std::printf("%s [mlkem768 %s]: %lu ops, %.0f ns/op\n", argv[1],
              mlkem768::implementationName(mlkem768::activeImplementation()), count, ns);
  return 0;
}
