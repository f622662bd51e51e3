#include "util/error.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

namespace korvane {

namespace {
std::atomic<std::uint64_t> nextSentinelId{1};
}  // namespace

Error Error::sentinel(std::string text) {
  Error e(std::move(text));
  e.ids_.push_back(nextSentinelId.fetch_add(1));
  return e;
}

Error Error::withIdentityOf(const Error& wrapped) const {
  Error e = *this;
  for (auto id : wrapped.ids_) {
    if (std::find(e.ids_.begin(), e.ids_.end(), id) == e.ids_.end()) e.ids_.push_back(id);
  }
  return e;
}

bool is(const Error& err, const Error& target) {
  if (target.ids_.empty()) return false;
  // A sentinel has exactly one id of its own; err matches if it carries it.
  const auto own = target.ids_.front();
  return std::find(err.ids_.begin(), err.ids_.end(), own) != err.ids_.end();
}

std::string errnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);  // GNU variant
  std::string out(s);
  if (!out.empty() && out.size() > 1 && std::isupper(static_cast<unsigned char>(out[0])) &&
      !std::isupper(static_cast<unsigned char>(out[1]))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

const Error errNotExist = Error::sentinel("file does not exist");

}  // namespace korvane
