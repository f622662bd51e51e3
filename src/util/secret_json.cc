#include "util/secret_json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "util/text.h"

namespace korvane {

const Error errJsonSyntax = Error::sentinel("json: syntax error");

namespace {

// Nesting deeper than this is refused: no file of ours nests more than three levels, and the
// reader recurses once a level on a connection thread's stack.
constexpr int kMaxDepth = 200;

// A strict JSON reader (RFC 8259: no comments, no trailing commas, strings of well-formed
// UTF-8 without raw control characters; a UTF-8 byte order mark at the start is skipped) that
// builds its values straight into wiped storage. The general parser keeps the raw text of
// the token it read last in a buffer of its own that it frees unwiped; here every byte of
// the input that is copied lands in a SecretString. Numbers follow the general parser: an
// integer is unsigned, or signed when negative, and a floating-point value when it does not
// fit or has a fraction or an exponent; a value that overflows a double is an error.
class SecretJsonReader {
 public:
  explicit SecretJsonReader(std::string_view text) : in_(text) {}

  Result<SecretJson> document() {
    if (in_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    SecretJson root;
    skipSpace();
    if (!value(root, 0)) return fail(error());
    skipSpace();
    if (pos_ != in_.size()) {
      fail_ = "unexpected content after the document";
      return fail(error());
    }
    return root;
  }

 private:
  Error error() const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return errorw(errJsonSyntax, "json: parse error at line {}, column {}: {}", line, column,
                  fail_);
  }

  bool stop(const char* why) {
    fail_ = why;
    return false;
  }

  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return stop("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool value(SecretJson& out, int depth) {
    if (pos_ >= in_.size()) return stop("unexpected end of input; expected a value");
    switch (in_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        SecretString s;
        if (!string(s)) return false;
        out = SecretJson(std::move(s));
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(SecretJson& out, int depth) {
    if (depth > kMaxDepth) return stop("nested too deeply");
    ++pos_;  // '{'
    out = SecretJson::object();
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= in_.size() || in_[pos_] != '"') return stop("expected a string as object key");
      SecretString key;
      if (!string(key)) return false;
      skipSpace();
      if (pos_ >= in_.size() || in_[pos_] != ':') return stop("expected ':' after an object key");
      ++pos_;
      skipSpace();
      SecretJson member;
      if (!value(member, depth)) return false;
      // A key that repeats keeps its first place and takes the last value.
      out[std::move(key)] = std::move(member);
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return stop("expected ',' or '}' in an object");
    }
  }

  bool array(SecretJson& out, int depth) {
    if (depth > kMaxDepth) return stop("nested too deeply");
    ++pos_;  // '['
    out = SecretJson::array();
    skipSpace();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      SecretJson element;
      if (!value(element, depth)) return false;
      out.push_back(std::move(element));
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < in_.size() && in_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return stop("expected ',' or ']' in an array");
    }
  }

  // The four hex digits of a \u escape.
  bool hex4(char32_t& cp) {
    if (pos_ + 4 > in_.size()) return stop("unexpected end of input in a \\u escape");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in_[pos_++];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return stop("a \\u escape needs four hex digits");
      }
      cp = (cp << 4) | static_cast<char32_t>(d);
    }
    return true;
  }

  bool string(SecretString& out) {
    ++pos_;  // '"'
    for (;;) {
      if (pos_ >= in_.size()) return stop("unexpected end of input in a string");
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return stop("control character in a string must be escaped");
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return stop("unexpected end of input in a string");
        const char e = in_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            char32_t cp;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return stop("a low surrogate must follow a high one");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              char32_t low;
              if (in_.substr(pos_, 2) != "\\u") return stop("a high surrogate needs a low one");
              pos_ += 2;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return stop("a high surrogate needs a low one");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            appendUtf8(cp, out);
            break;
          }
          default:
            return stop("invalid escape in a string");
        }
        continue;
      }
      char32_t cp;
      const std::size_t n = decodeUtf8(in_, pos_, cp);
      if (n == 0) return stop("invalid UTF-8 in a string");
      out.append(in_.data() + pos_, n);
      pos_ += n;
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(SecretJson& out) {
    const std::size_t start = pos_;
    bool negative = false, integral = true;
    if (in_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= in_.size() || in_[pos_] < '0' || in_[pos_] > '9') return stop("invalid literal");
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (!digits()) return stop("expected a digit after '.'");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return stop("expected a digit in the exponent");
    }
    const std::string_view token = in_.substr(start, pos_ - start);
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc() && end == token.data() + token.size()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec == std::errc() && end == token.data() + token.size()) {
          out = v;
          return true;
        }
      }
    }
    // strtod wants a terminated copy. Numbers are short in every file of ours; a longer one
    // is refused rather than copied to the heap.
    char buf[128];
    if (token.size() >= sizeof buf) return stop("number too long");
    std::memcpy(buf, token.data(), token.size());
    buf[token.size()] = '\0';
    const double d = std::strtod(buf, nullptr);
    sodium_memzero(buf, sizeof buf);
    if (!std::isfinite(d)) return stop("number overflow");
    out = d;
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  const char* fail_ = "";
};

Error typeError(const SecretJson& v, std::string_view key, const char* want) {
  return errorf("json: cannot unmarshal {} into field \"{}\" of type {}", secretJsonTypeWord(v),
                key, want);
}

}  // namespace

Result<SecretJson> parseSecretJson(std::string_view text) {
  try {
    return SecretJsonReader(text).document();
  } catch (const std::exception& e) {  // only an allocation can fail
    return fail(Error(e.what()));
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
