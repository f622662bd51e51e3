// The text check a secret passes before anything else happens to it: its length and,
// unless allowed, line breaks (a typed line break would submit a form or run a command).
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
// max_inject_len of zero or below disables the length check. No other character is
// examined. No side effects, no logging. Errors, the length one first:
//   "inject text too long: %d > max_inject_len=%d"
//   "inject text contains newline but allow_newlines=false"
Status validateInjectText(std::string_view text, const TextCheckSettings& settings);

}  // namespace korvane
