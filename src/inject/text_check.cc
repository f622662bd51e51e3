#include "inject/text_check.h"

namespace korvane {

Status validateInjectText(std::string_view text, const TextCheckSettings& settings) {
  const std::int64_t maxLen = settings.maxInjectLen;
  if (maxLen > 0 && text.size() > static_cast<std::uint64_t>(maxLen)) {
    return fail(errorf("inject text too long: {} > max_inject_len={}", text.size(), maxLen));
  }
  if (!settings.allowNewlines && text.find_first_of("\r\n") != std::string_view::npos) {
    return fail(Error("inject text contains newline but allow_newlines=false"));
  }
  return {};
}

}  // namespace korvane
