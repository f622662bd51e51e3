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

// Whether two texts are equal without regard to ASCII letter case (JSON key matching).
bool equalFold(std::string_view a, std::string_view b);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view s);

}  // namespace korvane
