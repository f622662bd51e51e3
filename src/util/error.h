// Error values. An Error carries its text and the identities of the sentinel errors it
// wraps, so `is(err, errNotPaired)` sees through any number of "context: %w" layers,
// while callers that only carry a cause's text ("%v") drop its identity.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // A sentinel: an error with an identity of its own that wrapping preserves.
  static Error sentinel(std::string text);

  // The same text with the identities of `wrapped` (Go's "%w").
  Error withIdentityOf(const Error& wrapped) const;

  friend bool is(const Error& err, const Error& target);

 private:
  std::string text_;
  std::vector<std::uint64_t> ids_;  // this error's own id (sentinels) and those it wraps
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A plain error from a format; causes formatted into it keep only their text ("%v").
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The common "context: %w" form: the formatted context, ": ", the cause's text; the
// cause's identity is kept.
template <typename... Args>
Error wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...) + ": " + cause.text())
      .withIdentityOf(cause);
}

// Any other layout that wraps ("%w: %s not found", "AEAD.Open failed for %q: %w"): the text
// is formatted in full by the caller, the identity comes from `wrapped`.
template <typename... Args>
Error errorw(const Error& wrapped, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...)).withIdentityOf(wrapped);
}

// The text of a failed system call's errno, in the lower-case style of our messages
// ("no such file or directory").
std::string errnoText(int err);

// Sentinel for a file that does not exist; file helpers wrap it for ENOENT.
extern const Error errNotExist;

}  // namespace korvane

template <>
struct fmt::formatter<korvane::Error> : fmt::formatter<std::string_view> {
  auto format(const korvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
