#include "crypto/aead.h"

#include <sodium.h>

#include "crypto/random.h"

namespace korvane::aead {
namespace {

static_assert(kKeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kNonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kTagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

constexpr CryptoError kErrKeyLength{CryptoErrc::kBadKeyLength, "chacha20poly1305: bad key length"};
constexpr CryptoError kErrNonceLength{CryptoErrc::kBadKeyLength,
                                      "chacha20poly1305: bad nonce length"};
constexpr CryptoError kErrAuth{CryptoErrc::kAuthFailed,
                               "chacha20poly1305: message authentication failed"};
constexpr CryptoError kErrTooLarge{CryptoErrc::kBadInputLength,
                                   "chacha20poly1305: message too large"};
constexpr CryptoError kErrOutputSmall{CryptoErrc::kBadInputLength,
                                      "chacha20poly1305: output buffer too small"};
constexpr CryptoError kErrUnavailable{CryptoErrc::kUnavailable,
                                      "chacha20poly1305: libsodium unavailable"};

// The checks every operation runs before touching libsodium.
std::expected<void, CryptoError> checkKeyAndNonce(std::span<const uint8_t> key,
                                                  std::span<const uint8_t> nonce) {
  if (key.size() != kKeySize) return std::unexpected(kErrKeyLength);
  if (nonce.size() != kNonceSize) return std::unexpected(kErrNonceLength);
  if (!sodiumReady()) return std::unexpected(kErrUnavailable);
  return {};
}

}  // namespace

std::expected<std::vector<uint8_t>, CryptoError> seal(std::span<const uint8_t> key,
                                                      std::span<const uint8_t> nonce,
                                                      std::span<const uint8_t> plaintext,
                                                      std::span<const uint8_t> ad) {
  if (auto ok = checkKeyAndNonce(key, nonce); !ok) return std::unexpected(ok.error());
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return std::unexpected(kErrTooLarge);
  }
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  unsigned long long outLength = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &outLength, plaintext.data(),
                                             plaintext.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
  return out;
}

std::expected<size_t, CryptoError> openInto(std::span<const uint8_t> key,
                                            std::span<const uint8_t> nonce,
                                            std::span<const uint8_t> ciphertext,
                                            std::span<const uint8_t> ad, std::span<uint8_t> out) {
  if (auto ok = checkKeyAndNonce(key, nonce); !ok) return std::unexpected(ok.error());
  if (ciphertext.size() < kTagSize) return std::unexpected(kErrAuth);  // cannot even hold a tag
  size_t plaintextLength = ciphertext.size() - kTagSize;
  if (out.size() < plaintextLength) return std::unexpected(kErrOutputSmall);
  unsigned long long outLength = 0;
  // libsodium checks the tag before decrypting and clears the output when it does not match.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &outLength, nullptr, ciphertext.data(),
                                                 ciphertext.size(), ad.data(), ad.size(),
                                                 nonce.data(), key.data()) != 0) {
    return std::unexpected(kErrAuth);
  }
  return plaintextLength;
}

std::expected<std::vector<uint8_t>, CryptoError> open(std::span<const uint8_t> key,
                                                      std::span<const uint8_t> nonce,
                                                      std::span<const uint8_t> ciphertext,
                                                      std::span<const uint8_t> ad) {
  std::vector<uint8_t> out(ciphertext.size() >= kTagSize ? ciphertext.size() - kTagSize : 0);
  auto n = openInto(key, nonce, ciphertext, ad, out);
  if (!n) return std::unexpected(n.error());
  return out;
}

}  // namespace korvane::aead
