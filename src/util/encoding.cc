#include "util/encoding.h"

#include <sodium.h>

namespace korvane {

namespace {

std::string encode(ByteView b, int variant) {
  std::string out(sodium_base64_encoded_len(b.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<Bytes> decode(std::string_view s, int variant, const char* ignore) {
  Bytes out(s.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), s.data(), s.size(), ignore, &len, &end,
                        variant) != 0 ||
      end != s.data() + s.size()) {
    const std::size_t at = end ? static_cast<std::size_t>(end - s.data()) : 0;
    return fail(errorf("illegal base64 data at input byte {}", at));
  }
  out.resize(len);
  return out;
}

}  // namespace

std::string base64StdEncode(ByteView b) { return encode(b, sodium_base64_VARIANT_ORIGINAL); }

Result<Bytes> base64StdDecode(std::string_view s) {
  return decode(s, sodium_base64_VARIANT_ORIGINAL, nullptr);
}

std::string base64UrlRawEncode(ByteView b) {
  return encode(b, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<Bytes> base64UrlRawDecode(std::string_view s) {
  return decode(s, sodium_base64_VARIANT_URLSAFE_NO_PADDING, "\r\n");
}

std::string hexEncode(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const int hi = val(s[i]), lo = val(s[i + 1]);
    const char bad = hi < 0 ? s[i] : s[i + 1];
    if (hi < 0 || lo < 0) {
      const auto u = static_cast<unsigned char>(bad);
      return fail(u >= 0x20 && u < 0x7f
                      ? errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, bad)
                      : errorf("encoding/hex: invalid byte: U+{:04X}", u));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (s.size() % 2 != 0) {
    const auto last = static_cast<unsigned char>(s.back());
    if (val(s.back()) < 0) {
      return fail(last >= 0x20 && last < 0x7f
                      ? errorf("encoding/hex: invalid byte: U+{:04X} '{}'", last, s.back())
                      : errorf("encoding/hex: invalid byte: U+{:04X}", last));
    }
    return fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace korvane
