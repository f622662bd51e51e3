#include "gates/text_check.h"

#include <glib.h>

#include "util/text.h"

namespace korvane {

namespace {

// The class word of a character no keyboard types as text, or nullptr for one it does.
const char* controlClass(char32_t cp, bool allowNewlines) {
  if (cp == U'\t') return nullptr;
  if (cp == U'\r' || cp == U'\n') return allowNewlines ? nullptr : "C0 control";
  if (cp < 0x20) return "C0 control";
  if (cp == 0x7f) return "DEL";
  if (cp >= 0x80 && cp <= 0x9f) return "C1 control";
  if (cp == 0x2028) return "line separator";
  if (cp == 0x2029) return "paragraph separator";
  return nullptr;
}

// The class word of an invisible format character (Unicode category Cf), or nullptr. Such a
// character shows nothing where the secret lands, or changes how what follows it is shown:
// a right-to-left override makes "abc\u202Edef" read "abcfed", a zero-width space splits a
// word without a trace. A secret holding one is not what it looks like in the field (or in
// the terminal it was pasted into), so it is refused rather than typed.
const char* formatClass(char32_t cp) {
  if (cp < 0xAD || g_unichar_type(static_cast<gunichar>(cp)) != G_UNICODE_FORMAT) return nullptr;
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
      (cp >= 0x2066 && cp <= 0x2069)) {
    return "bidi control";
  }
  if ((cp >= 0x200B && cp <= 0x200D) || cp == 0x2060 || cp == 0xFEFF) {
    return "zero-width character";
  }
  return "format character";
}

}  // namespace

Status validateInjectText(std::string_view text, const TextCheckSettings& settings) {
  const std::int64_t maxLen = settings.maxInjectLen;
  if (maxLen > 0 && text.size() > static_cast<std::uint64_t>(maxLen)) {
    return fail(errorf("inject text too long: {} > max_inject_len={}", text.size(), maxLen));
  }
  if (!settings.allowNewlines && text.find_first_of("\r\n") != std::string_view::npos) {
    return fail(Error("inject text contains newline but allow_newlines=false"));
  }
  std::size_t position = 0;
  for (std::size_t i = 0; i < text.size();) {
    ++position;
    char32_t cp = 0;
    std::size_t n = decodeUtf8(text, i, cp);
    if (n == 0) {  // not UTF-8: one byte is one position here, and the typing refuses it
      i += 1;
      continue;
    }
    if (const char* cls = controlClass(cp, settings.allowNewlines)) {
      return fail(
          errorf("inject text contains a control character ({}) at position {}", cls, position));
    }
    if (const char* cls = formatClass(cp)) {
      return fail(errorf("inject text contains an invisible format character ({}) at position {}",
                         cls, position));
    }
    i += n;
  }
  return {};
}

}  // namespace korvane
