// JSON for the key-bearing files (devices file, server keys file). Every string and node of
// these documents may hold a device key or a seed, so they live in memory that is wiped when
// it is given back, and parser errors never quote the file's content (a parse error ends up
// in a log line). Reading follows the daemon's rules for its files: key names match without
// regard to case (the last match wins), unknown keys are ignored, a wrong type is an error.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"
#include "util/json.h"

namespace korvane {

// An allocator that wipes what it hands back.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Text that holds a secret (key hex, base64 of a seed, a serialised devices list).
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

using SecretJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, SecretString, bool,
                                        std::int64_t, std::uint64_t, double, WipingAllocator>;

// Copies decoded key material into wiped storage and wipes the decoder's buffer.
inline SecretBytes takeSecret(Bytes& decoded) {
  SecretBytes out(ByteView(decoded.data(), decoded.size()));
  if (!decoded.empty()) sodium_memzero(decoded.data(), decoded.size());
  decoded.clear();
  return out;
}

// Text that is not JSON at all, as opposed to JSON with a value of the wrong type.
extern const Error errJsonSyntax;

// Parses one document. The error is the parser's own text without the excerpt of the input
// it would otherwise quote: "json: parse error at line %d, column %d: %s", wrapping
// errJsonSyntax.
Result<SecretJson> parseSecretJson(std::string_view text);

// The value under `key` (exact or case-folded match, the last one wins), or nullptr.
inline const SecretJson* secretJsonFind(const SecretJson& obj, std::string_view key) {
  return jsonFindIn(obj, key);
}

// Field readers: an absent key or null leaves `out` alone; another type is an error such as
// "json: cannot unmarshal number into field \"id\" of type string".
Status secretJsonGetString(const SecretJson& obj, std::string_view key, SecretString& out);
Status secretJsonGetString(const SecretJson& obj, std::string_view key, std::string& out);
Status secretJsonGetInt64(const SecretJson& obj, std::string_view key, std::int64_t& out);

// A record must be an object; null is taken as an empty record.
Status secretJsonRequireRecord(const SecretJson& v);

// "object", "array", "string", "number", "bool": for type errors.
inline const char* secretJsonTypeWord(const SecretJson& v) { return jsonTypeWord(v); }

// Two-space indent, no trailing newline; never throws (invalid UTF-8 is replaced).
Result<SecretString> secretJsonIndented(const SecretJson& v);

}  // namespace korvane
