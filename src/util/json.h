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

namespace korvane {

using Json = nlohmann::ordered_json;

// Parses one JSON document; syntax errors carry the parser's text.
Result<Json> parseJson(std::string_view text);

// The value under `key` (exact or case-folded match), or nullptr. `obj` must be an object.
const Json* jsonFind(const Json& obj, std::string_view key);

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
