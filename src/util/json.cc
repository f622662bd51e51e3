#include "util/json.h"

namespace korvane {

namespace {

Error typeError(const Json& v, std::string_view key, const char* want) {
  return errorf("json: cannot unmarshal {} into field \"{}\" of type {}", jsonTypeWord(v), key,
                want);
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

Status jsonGetString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = jsonFind(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  out = v->get_ref<const std::string&>();
  return {};
}

Status jsonGetInt64(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* v = jsonFind(obj, key);
  if (v == nullptr || v->is_null()) return {};
  return jsonInt64Value(*v, key, out, /*quoteNumber=*/true);
}

Status jsonRequireObject(const Json& v) {
  if (v.is_object()) return {};
  return fail(errorf("json: cannot unmarshal {} into a record", jsonTypeWord(v)));
}

std::string jsonCompact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string jsonIndented(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvane
