#include "util/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace korvane {

// Decodes one UTF-8 character at s[i]; returns its length, or 0 for an invalid sequence
// (a bad lead byte, a missing or bad continuation, an overlong form, a surrogate or a
// value beyond U+10FFFF).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The Unicode case tables of the always-present C.UTF-8 locale, independent of the
// process's own locale (the daemon never calls setlocale). Null if it cannot be had, in
// which case only ASCII letters are lower-cased.
locale_t utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lowerChar(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  const locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(0)) return c;
  const wint_t l = towlower_l(static_cast<wint_t>(c), loc);
  return (l == WEOF || l > 0x10FFFF) ? c : static_cast<char32_t>(l);
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // Leading: decode forwards.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    const std::size_t n = decodeUtf8(s, start, c);
    if (n == 0 || !isSpace(c)) break;
    start += n;
  }
  s.remove_prefix(start);
  // Trailing: step back to the start of the last character (at most 3 continuation bytes).
  while (!s.empty()) {
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    char32_t c;
    const std::size_t n = decodeUtf8(s, i, c);
    if (n == 0 || i + n != s.size() || !isSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string_view firstField(std::string_view s) {
  s = trimSpace(s);
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decodeUtf8(s, i, c);
    if (n == 0) {
      ++i;
      continue;
    }
    if (isSpace(c)) return s.substr(0, i);
    i += n;
  }
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && !(x >= 'A' && x <= 'Z' && x + 32 == y) && !(y >= 'A' && y <= 'Z' && y + 32 == x)) {
      return false;
    }
  }
  return true;
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decodeUtf8(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decodeUtf8(s, i, c);
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    appendUtf8(lowerChar(c), out);
    i += n;
  }
  return out;
}

}  // namespace korvane
