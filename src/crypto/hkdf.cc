#include "crypto/hkdf.h"

#include <algorithm>

#include "crypto/wipe.h"

namespace korvane {
namespace {

constexpr CryptoError kErrTooLong{CryptoErrc::kBadInputLength,
                                  "hkdf: requested output longer than 255 blocks"};

}  // namespace

Sha256Digest hkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  return hmacSha256(salt, ikm);
}

std::expected<void, CryptoError> hkdfSha256Expand(std::span<const uint8_t> prk,
                                                  std::span<const uint8_t> info,
                                                  std::span<uint8_t> out) {
  if (out.size() > kHkdfSha256MaxLength) return std::unexpected(kErrTooLong);
  // T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty; the output is T(1) || T(2) || ...
  Sha256Digest block{};
  size_t blockLength = 0;
  for (size_t done = 0, i = 1; done < out.size(); ++i) {
    HmacSha256 mac(prk);
    mac.update(std::span(block).first(blockLength));
    mac.update(info);
    const uint8_t counter[1] = {static_cast<uint8_t>(i)};  // i <= 255 by the check above
    mac.update(counter);
    block = mac.finish();
    blockLength = block.size();
    size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + done);
    done += n;
  }
  wipe(block);
  return {};
}

std::expected<void, CryptoError> hkdfSha256Into(std::span<const uint8_t> salt,
                                                std::span<const uint8_t> ikm,
                                                std::span<const uint8_t> info,
                                                std::span<uint8_t> out) {
  if (out.size() > kHkdfSha256MaxLength) return std::unexpected(kErrTooLong);
  Sha256Digest prk = hkdfSha256Extract(salt, ikm);
  auto result = hkdfSha256Expand(prk, info, out);
  wipe(prk);
  return result;
}

std::expected<void, CryptoError> hkdfSha256IntoEach(std::span<const uint8_t> salt,
                                                    std::span<const uint8_t> ikm,
                                                    std::initializer_list<HkdfOutput> outputs) {
  for (const HkdfOutput& o : outputs) {
    if (o.out.size() > kHkdfSha256MaxLength) {
      for (const HkdfOutput& z : outputs) std::fill(z.out.begin(), z.out.end(), uint8_t{0});
      return std::unexpected(kErrTooLong);
    }
  }
  Sha256Digest prk = hkdfSha256Extract(salt, ikm);
  for (const HkdfOutput& o : outputs) (void)hkdfSha256Expand(prk, o.info, o.out);
  wipe(prk);
  return {};
}

std::expected<std::vector<uint8_t>, CryptoError> hkdfSha256(std::span<const uint8_t> salt,
                                                            std::span<const uint8_t> ikm,
                                                            std::span<const uint8_t> info,
                                                            size_t length) {
  if (length > kHkdfSha256MaxLength) return std::unexpected(kErrTooLong);
  std::vector<uint8_t> out(length);
  if (auto ok = hkdfSha256Into(salt, ikm, info, out); !ok) {
    return std::unexpected(ok.error());
  }
  return out;
}

}  // namespace korvane
