#include "config/unknown_keys.h"

#include <algorithm>

#include "util/nearest_word.h"
#include "util/quote.h"

namespace korvane {

namespace {

constexpr std::size_t kShownKeyMax = 64;

bool plainKey(std::string_view key) {
  return !key.empty() && key.size() <= kShownKeyMax &&
         std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

std::string unknownKeyWarning(std::string_view key, std::span<const std::string_view> known) {
  std::string shown;
  if (plainKey(key)) {
    shown = std::string(key);
  } else {
    // A key with blanks or control characters reads unambiguously only quoted, and one
    // pasted by mistake may be long.
    shown = quote(key.substr(0, kShownKeyMax));
    if (key.size() > kShownKeyMax) shown += "...";
  }
  std::string out = shown + ": not a setting";
  if (const std::string_view near = nearestWord(key, known); !near.empty()) {
    out += "; did you mean ";
    out += near;
    out += "?";
  }
  return out;
}

}  // namespace korvane
