// The text check a secret passes before anything else happens to it: its length, unless
// allowed line breaks (a typed line break would submit a form or run a command), and control
// characters, which no keyboard types as text: typed, ESC becomes the Escape key (closing a
// dialog, clearing a field) and DEL the Delete key, while others are silently dropped, so
// what arrives is not the secret; and invisible format characters (bidi overrides and
// isolates, zero-width characters), which make a secret look other than it is.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace korvane {

// The configuration's text-check keys.
struct TextCheckSettings {
  std::int64_t maxInjectLen = 0;  // max_inject_len; zero or below: no length check
  bool allowNewlines = false;     // allow_newlines
};

// None when the text may be injected. Lengths count bytes of the UTF-8 text; a
// max_inject_len of zero or below disables the length check. Tab is allowed (it moves between
// fields on purpose), and CR and LF when allow_newlines is set; every other C0 control, DEL,
// the C1 controls and U+2028/U+2029 are refused, and so is every format character (Unicode
// category Cf: U+202E, U+200B, U+FEFF, the soft hyphen, ...). Bytes that are not UTF-8 are
// left to the typing, which refuses them. No side effects, no logging. Errors, in this order,
// never quoting the text:
//   "inject text too long: %d > max_inject_len=%d"
//   "inject text contains newline but allow_newlines=false"
//   "inject text contains a control character (%s) at position %d"  the class ("C0 control",
//     "DEL", "C1 control", "line separator", "paragraph separator") and the 1-based position
//     counted in characters
//   "inject text contains an invisible format character (%s) at position %d"  the class
//     ("bidi control", "zero-width character", "format character") and the position
Status validateInjectText(std::string_view text, const TextCheckSettings& settings);

}  // namespace korvane
