// White-space trimming, word splitting and lower-casing of UTF-8 text: window titles,
// process names, desktop variables and configured values can hold any Unicode text, so
// these work on characters, not only on ASCII.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// `s` without leading and trailing white space: ASCII space, tab, line feed, vertical
// tab, form feed, carriage return, NEL, no-break space and the other Unicode space
// separators.
std::string_view trimSpace(std::string_view s);

// The first word of `s`, words being separated by runs of white space; empty when `s`
// holds none.
std::string_view firstField(std::string_view s);

// `s` with every character mapped to its lower-case form (simple Unicode case mapping);
// bytes that are not valid UTF-8 are kept as they are.
std::string toLowerText(std::string_view s);

// Decodes one UTF-8 character at s[i] into `cp`; returns its length, or 0 for an invalid
// sequence (a bad lead byte, a missing or bad continuation, an overlong form, a surrogate or
// a value beyond U+10FFFF).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// Appends the UTF-8 form of `cp` (at most U+10FFFF, not a surrogate) to any string of char,
// the wiping ones included.
template <typename String>
void appendUtf8(char32_t cp, String& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether two texts are equal without regard to ASCII letter case (JSON key matching).
bool equalFold(std::string_view a, std::string_view b);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view s);

}  // namespace korvane
