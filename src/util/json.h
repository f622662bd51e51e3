// JSON reading and writing the way the daemon's files and wire records need it: keys are
// matched without regard to case (the last matching key in the document wins, as the
// file formats have always been read), unknown keys are ignored, a wrong type is an
// error, and nothing here throws.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/text.h"

namespace korvane {

using Json = nlohmann::ordered_json;

// Parses one JSON document; syntax errors carry the parser's text.
Result<Json> parseJson(std::string_view text);

// The value under `key` (exact or case-folded match, the last one wins), or nullptr when
// there is none or `obj` is not an object. For Json and the wiping document of the key files.
template <typename J>
const J* jsonFindIn(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string_view k(it.key().data(), it.key().size());
    if (k == key || equalFold(k, key)) found = &it.value();
  }
  return found;
}

inline const Json* jsonFind(const Json& obj, std::string_view key) { return jsonFindIn(obj, key); }

// "object", "array", "string", "number", "bool" or "value": the word of type errors.
template <typename J>
const char* jsonTypeWord(const J& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "value";
}

// The integer in `v` (the value found under `key`) as int64. A number that is not one (a
// fraction, past the int64 range) is an error that quotes the number only when
// `quoteNumber` is set: numbers in the key files are never quoted into an error.
template <typename J>
Status jsonInt64Value(const J& v, std::string_view key, std::int64_t& out, bool quoteNumber) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.template get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  }
  if (v.is_number()) {
    if (!quoteNumber) {
      return fail(errorf("json: cannot unmarshal number into field \"{}\" of type int64", key));
    }
    const auto text = v.dump();
    return fail(errorf("json: cannot unmarshal number {} into field \"{}\" of type int64",
                       std::string_view(text.data(), text.size()), key));
  }
  return fail(errorf("json: cannot unmarshal {} into field \"{}\" of type int64", jsonTypeWord(v),
                     key));
}

// Field readers: an absent key or a null value leaves `out` unchanged; a value of another
// type is an error such as "json: cannot unmarshal number into field \"id\" of type string".
Status jsonGetString(const Json& obj, std::string_view key, std::string& out);
Status jsonGetInt64(const Json& obj, std::string_view key, std::int64_t& out);

// Requires an object at the top: "json: cannot unmarshal array into a record".
Status jsonRequireObject(const Json& v);

// Serialises compactly (no white space) or indented by two spaces, never throwing:
// invalid UTF-8 is replaced rather than refused.
std::string jsonCompact(const Json& v);
std::string jsonIndented(const Json& v);

}  // namespace korvane
