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

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view s);

}  // namespace korvane
