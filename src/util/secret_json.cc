#include "util/secret_json.h"

#include <exception>

namespace korvane {

namespace {

// The parser appends "; last read: '<token>'" to its syntax errors, and the token may be a
// piece of a key. Keep the position and the reason, drop the excerpt.
std::string withoutExcerpt(std::string text) {
  constexpr std::string_view kLastRead = "; last read: '";
  const auto at = text.find(kLastRead);
  if (at == std::string::npos) return text;
  constexpr std::string_view kExpected = "'; expected ";
  const auto exp = text.rfind(kExpected);
  std::string tail;
  if (exp != std::string::npos && exp >= at + kLastRead.size()) {
    tail = "; expected " + text.substr(exp + kExpected.size());
  }
  text.resize(at);
  return text + tail;
}

Error typeError(const SecretJson& v, std::string_view key, const char* want) {
  return errorf("json: cannot unmarshal {} into field \"{}\" of type {}", secretJsonTypeWord(v),
                key, want);
}

}  // namespace

Result<SecretJson> parseSecretJson(std::string_view text) {
  try {
    return SecretJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(Error(withoutExcerpt(e.what())));
  }
}

Status secretJsonGetString(const SecretJson& obj, std::string_view key, SecretString& out) {
  const SecretJson* v = secretJsonFind(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  out = v->get_ref<const SecretString&>();
  return {};
}

Status secretJsonGetString(const SecretJson& obj, std::string_view key, std::string& out) {
  const SecretJson* v = secretJsonFind(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(*v, key, "string"));
  const SecretString& s = v->get_ref<const SecretString&>();
  out.assign(s.data(), s.size());
  return {};
}

Status secretJsonGetInt64(const SecretJson& obj, std::string_view key, std::int64_t& out) {
  const SecretJson* v = secretJsonFind(obj, key);
  if (v == nullptr || v->is_null()) return {};
  return jsonInt64Value(*v, key, out, /*quoteNumber=*/false);
}

Status secretJsonRequireRecord(const SecretJson& v) {
  if (v.is_object() || v.is_null()) return {};
  return fail(errorf("json: cannot unmarshal {} into a record", secretJsonTypeWord(v)));
}

Result<SecretString> secretJsonIndented(const SecretJson& v) {
  try {
    return v.dump(2, ' ', false, SecretJson::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

}  // namespace korvane
