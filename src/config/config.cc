#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <variant>

#include "config/unknown_keys.h"
#include "util/files.h"
#include "util/json.h"
#include "util/net.h"
#include "util/quote.h"
#include "util/text.h"

namespace korvane {

namespace {

using Field = std::variant<std::string ServerConfig::*, std::int64_t ServerConfig::*,
                           bool ServerConfig::*, OptBool ServerConfig::*,
                           std::vector<std::string> ServerConfig::*, OptInt ServerConfig::*>;

struct FieldDesc {
  const char* key;
  Field field;
};

// Every key of the file, in the record's order.
const FieldDesc kFields[] = {
    {"listen_addr", &ServerConfig::listenAddr},
    {"max_payload_len", &ServerConfig::maxPayloadLen},
    {"max_requests_per_min", &ServerConfig::maxRequestsPerMin},
    {"devices_file", &ServerConfig::devicesFile},
    {"server_keys_file", &ServerConfig::serverKeysFile},
    {"require_sealed_device_store", &ServerConfig::requireSealedDeviceStore},
    {"rotate_kyber_keys", &ServerConfig::rotateKyberKeys},
    {"rotate_device_psk_on_repair", &ServerConfig::rotateDevicePskOnRepair},
    {"pair_hello_max_per_min", &ServerConfig::pairHelloMaxPerMin},
    {"log_file", &ServerConfig::logFile},
    {"log_dir", &ServerConfig::logDir},
    {"log_rotate_mb", &ServerConfig::logRotateMb},
    {"log_keep", &ServerConfig::logKeep},
    {"log_stderr", &ServerConfig::logStderr},
    {"log_redact", &ServerConfig::logRedact},
    {"arm_duration_ms", &ServerConfig::armDurationMs},
    {"arm_consume_on_inject", &ServerConfig::armConsumeOnInject},
    {"arm_max_duration_ms", &ServerConfig::armMaxDurationMs},
    {"allow_clipboard_when_disarmed", &ServerConfig::allowClipboardWhenDisarmed},
    {"allow_clipboard_on_inject_failure", &ServerConfig::allowClipboardOnInjectFailure},
    {"clipboard_clear_after_ms", &ServerConfig::clipboardClearAfterMs},
    {"clipboard_max_pastes", &ServerConfig::clipboardMaxPastes},
    {"allow_typing_fallback", &ServerConfig::allowTypingFallback},
    {"macos_prefer_clipboard", &ServerConfig::macosPreferClipboard},
    {"allow_newlines", &ServerConfig::allowNewlines},
    {"max_inject_len", &ServerConfig::maxInjectLen},
    {"two_man_enabled", &ServerConfig::twoManEnabled},
    {"approve_window_ms", &ServerConfig::approveWindowMs},
    {"approve_consume_on_inject", &ServerConfig::approveConsumeOnInject},
    {"target_policy_enabled", &ServerConfig::targetPolicyEnabled},
    {"use_built_in_allowlist", &ServerConfig::useBuiltInAllowlist},
    {"allowed_process_names", &ServerConfig::allowedProcessNames},
    {"allowed_window_titles", &ServerConfig::allowedWindowTitles},
    {"denied_process_names", &ServerConfig::deniedProcessNames},
    {"denied_window_titles", &ServerConfig::deniedWindowTitles},
    {"typing_backend", &ServerConfig::typingBackend},
    {"max_connections", &ServerConfig::maxConnections},
    {"max_connections_per_addr", &ServerConfig::maxConnectionsPerAddr},
    {"control_socket", &ServerConfig::controlSocket},
    {"arm_from", &ServerConfig::armFrom},
    {"confirm_on_desktop", &ServerConfig::confirmOnDesktop},
    {"notify", &ServerConfig::notify},
    {"max_message_age_ms", &ServerConfig::maxMessageAgeMs},
    {"allow_target_preview", &ServerConfig::allowTargetPreview},
};

// The keys of kFields, which the warning about an unknown key compares with.
const std::vector<std::string_view>& knownKeys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    for (const auto& d : kFields) k.emplace_back(d.key);
    return k;
  }();
  return keys;
}

// ---- YAML: keys match exactly; scalars are typed by their text (YAML 1.2 core schema).

std::string yamlWhere(const YAML::Node& n) {
  const auto m = n.Mark();
  return m.is_null() ? "" : fmt::format("line {}: ", m.line + 1);
}

Result<std::int64_t> yamlInt(const YAML::Node& n, const char* key) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") {  // a quoted scalar is a string, even when it looks like a number
    return fail(
        errorf("{}cannot unmarshal string {} into {} (int64)", yamlWhere(n), quote(s), key));
  }
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    base = v[1] == 'x' ? 16 : 8;
    v.remove_prefix(2);
  }
  std::uint64_t u = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), u, base);
  const std::uint64_t limit = neg ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || u > limit) {
    return fail(errorf("{}cannot unmarshal {} into {} (int64)", yamlWhere(n), quote(s), key));
  }
  return neg ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
}

Result<bool> yamlBool(const YAML::Node& n, const char* key) {
  const std::string& s = n.Scalar();
  if (n.Tag() == "!") {
    return fail(errorf("{}cannot unmarshal string {} into {} (bool)", yamlWhere(n), quote(s), key));
  }
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return fail(errorf("{}cannot unmarshal {} into {} (bool)", yamlWhere(n), quote(s), key));
}

bool yamlIsNull(const YAML::Node& n) {
  if (n.IsNull()) return true;
  if (!n.IsScalar() || n.Tag() == "!") return false;  // quoted scalars are strings
  const std::string& s = n.Scalar();
  return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

Status setFromYaml(ServerConfig& c, const FieldDesc& d, const YAML::Node& n) {
  if (yamlIsNull(n)) return {};  // an empty value leaves the field unset
  auto needScalar = [&](const char* what) -> Status {
    if (n.IsScalar()) return {};
    return fail(errorf("{}cannot unmarshal a {} into {} ({})", yamlWhere(n),
                       n.IsSequence() ? "sequence" : "mapping", d.key, what));
  };
  return std::visit(
      [&](auto member) -> Status {
        using M = std::remove_reference_t<decltype(c.*member)>;
        if constexpr (std::is_same_v<M, std::string>) {
          if (auto st = needScalar("string"); !st) return st;
          c.*member = n.Scalar();
        } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, OptInt>) {
          if (auto st = needScalar("int64"); !st) return st;
          auto v = yamlInt(n, d.key);
          if (!v) return fail(v.error());
          c.*member = *v;
        } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, OptBool>) {
          if (auto st = needScalar("bool"); !st) return st;
          auto v = yamlBool(n, d.key);
          if (!v) return fail(v.error());
          c.*member = *v;
        } else {
          if (!n.IsSequence()) {
            return fail(errorf("{}cannot unmarshal a {} into {} (list of strings)", yamlWhere(n),
                               n.IsMap() ? "mapping" : "scalar", d.key));
          }
          std::vector<std::string> out;
          for (const auto& item : n) {
            if (!item.IsScalar() && !item.IsNull()) {
              return fail(errorf("{}cannot unmarshal a non-scalar into {} (string)",
                                 yamlWhere(item), d.key));
            }
            out.push_back(item.IsNull() ? std::string() : item.Scalar());
          }
          c.*member = std::move(out);
        }
        return {};
      },
      d.field);
}

Result<ServerConfig> parseYaml(const std::string& text) {
  ServerConfig c;
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsDefined() || root.IsNull()) return c;  // a document without content
    if (!root.IsMap()) {
      return fail(errorf("{}cannot unmarshal a {} into the configuration", yamlWhere(root),
                         root.IsSequence() ? "sequence" : "scalar"));
    }
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      bool known = false;
      for (const auto& d : kFields) {
        if (key == d.key) {
          known = true;
          if (auto st = setFromYaml(c, d, kv.second); !st) return fail(st.error());
        }
      }
      if (!known) c.warnings.push_back(unknownKeyWarning(key, knownKeys()));
    }
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return c;
}

// ---- JSON: key names match without regard to case; unknown keys are ignored.

Status setFromJson(ServerConfig& c, const FieldDesc& d, const Json& obj) {
  const Json* v = jsonFind(obj, d.key);
  if (v == nullptr || v->is_null()) return {};
  return std::visit(
      [&](auto member) -> Status {
        using M = std::remove_reference_t<decltype(c.*member)>;
        if constexpr (std::is_same_v<M, std::string>) {
          return jsonGetString(obj, d.key, c.*member);
        } else if constexpr (std::is_same_v<M, std::int64_t>) {
          return jsonGetInt64(obj, d.key, c.*member);
        } else if constexpr (std::is_same_v<M, OptInt>) {
          std::int64_t n = 0;
          if (auto st = jsonGetInt64(obj, d.key, n); !st) return st;
          c.*member = n;
          return {};
        } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, OptBool>) {
          if (!v->is_boolean()) {
            return fail(errorf("json: cannot unmarshal {} into field \"{}\" of type bool",
                               v->type_name(), d.key));
          }
          c.*member = v->get<bool>();
          return {};
        } else {
          if (!v->is_array()) {
            return fail(errorf("json: cannot unmarshal {} into field \"{}\" of type []string",
                               v->type_name(), d.key));
          }
          std::vector<std::string> out;
          for (const auto& item : *v) {
            if (item.is_null()) {
              out.emplace_back();
            } else if (item.is_string()) {
              out.push_back(item.get<std::string>());
            } else {
              return fail(errorf("json: cannot unmarshal {} into field \"{}\" of type string",
                                 item.type_name(), d.key));
            }
          }
          c.*member = std::move(out);
          return {};
        }
      },
      d.field);
}

Result<ServerConfig> parseJsonConfig(const std::string& text) {
  auto root = parseJson(text);
  if (!root) return fail(root.error());
  ServerConfig c;
  if (root->is_null()) return c;
  if (auto st = jsonRequireObject(*root); !st) return fail(st.error());
  for (const auto& d : kFields) {
    if (auto st = setFromJson(c, d, *root); !st) return fail(st.error());
  }
  for (const auto& [key, value] : root->items()) {
    const bool known = std::any_of(std::begin(kFields), std::end(kFields),
                                   [&](const FieldDesc& d) { return equalFold(key, d.key); });
    if (!known) c.warnings.push_back(unknownKeyWarning(key, knownKeys()));
  }
  return c;
}

// A port the listener could not bind as written: the system would take its value modulo
// 65536 (99999 binds 34463) or, for 0 or none, any free port, while the pairing code
// advertises what is written. Other forms are left to the listener and the pairing code,
// which report them.
Status checkListenPort(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return {};
  const std::string& port = hp->second;
  auto outside = [&](std::string_view got) {
    return fail(
        errorf("listen_addr {}: the port must be between 1 and 65535, got {}", quote(addr), got));
  };
  if (port.empty()) return outside("none");
  std::string_view digits = port;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return {};  // a service name or no number at all
  }
  std::int64_t v = 0;
  const auto [p, ec] =
      std::from_chars(port.data() + (port.front() == '+'), port.data() + port.size(), v);
  if (ec != std::errc() || p != port.data() + port.size() || v < 1 || v > 65535) {
    return outside(port);
  }
  return {};
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

std::string pickConfigPath() {
  if (fileExists("server_config.yaml")) return "server_config.yaml";
  if (fileExists("server_config.yml")) return "server_config.yml";
  return "server_config.json";
}

Result<ServerConfig> parseConfig(const std::string& text, bool yaml) {
  auto c = yaml ? parseYaml(text) : parseJsonConfig(text);
  if (!c) return c;
  // A misspelt backend must not quietly fall back to another way of typing.
  if (!c->typingBackend.empty() && c->typingBackend != kTypingBackendXdotool &&
      c->typingBackend != kTypingBackendBuiltin) {
    return fail(errorf("typing_backend must be \"{}\" or \"{}\", got {}", kTypingBackendXdotool,
                       kTypingBackendBuiltin, quote(c->typingBackend)));
  }
  // A misspelt arm_from must not quietly leave arming to a phone's key.
  if (!c->armFrom.empty() && c->armFrom != kArmFromPhone && c->armFrom != kArmFromDesktop &&
      c->armFrom != kArmFromEither) {
    return fail(errorf("arm_from must be \"{}\", \"{}\" or \"{}\", got {}", kArmFromPhone,
                       kArmFromDesktop, kArmFromEither, quote(c->armFrom)));
  }
  // Zero would shut every phone out, and more than the limit would only let a flood take
  // tasks and descriptors that the caps exist to keep.
  for (const auto& [key, member] :
       {std::pair{"max_connections", &ServerConfig::maxConnections},
        std::pair{"max_connections_per_addr", &ServerConfig::maxConnectionsPerAddr}}) {
    const OptInt& v = (*c).*member;
    if (v && (*v < 1 || *v > kMaxConnectionsLimit)) {
      return fail(errorf("{} must be between 1 and {}, got {}", key, kMaxConnectionsLimit, *v));
    }
  }
  // The cap can only be lowered: an hour already lets a phone type at a moment of its
  // choosing long after the user armed on purpose.
  if (const OptInt& v = c->armMaxDurationMs; v && (*v < 1 || *v > kArmMaxDurationLimitMs)) {
    return fail(
        errorf("arm_max_duration_ms must be between 1 and {}, got {}", kArmMaxDurationLimitMs, *v));
  }
  if (const OptInt& v = c->clipboardClearAfterMs; v && *v < 0) {
    return fail(errorf("clipboard_clear_after_ms must not be negative, got {}", *v));
  }
  if (c->clipboardMaxPastes < 0) {
    return fail(errorf("clipboard_max_pastes must not be negative, got {}", c->clipboardMaxPastes));
  }
  if (auto st = checkListenPort(c->listenAddr); !st) return fail(st.error());
  // Beyond the upper bound a replayed frame could outlive the replay cache's memory.
  if (const OptInt& v = c->maxMessageAgeMs;
      v && (*v < kMaxMessageAgeMsMin || *v > kMaxMessageAgeMsMax)) {
    return fail(errorf("max_message_age_ms must be between {} and {}, got {}", kMaxMessageAgeMsMin,
                       kMaxMessageAgeMsMax, *v));
  }
  return c;
}

Result<ServerConfig> loadConfig() {
  const std::string path = pickConfigPath();
  auto text = readFile(path);
  if (!text) return fail(wrapf(text.error(), "reading {}", path));
  const bool yaml = endsWithFold(path, ".yaml") || endsWithFold(path, ".yml");
  auto parsed = parseConfig(*text, yaml);
  if (!parsed) return fail(wrapf(parsed.error(), "parsing {}", path));
  applyDefaults(*parsed);
  return std::move(*parsed);
}

void applyDefaults(ServerConfig& c) {
  if (c.listenAddr.empty()) c.listenAddr = "0.0.0.0:60768";
  if (c.maxPayloadLen == 0) c.maxPayloadLen = 4096;
  if (c.maxRequestsPerMin == 0) c.maxRequestsPerMin = 60;
  if (c.devicesFile.empty()) c.devicesFile = "devices.json";
  if (c.serverKeysFile.empty()) c.serverKeysFile = "server_keys.json";
  if (c.pairHelloMaxPerMin == 0) c.pairHelloMaxPerMin = 30;
  if (c.logRotateMb == 0) c.logRotateMb = 10;
  if (c.logKeep == 0) c.logKeep = 10;
  if (!c.logStderr) c.logStderr = true;
  if (!c.logRedact) c.logRedact = true;
  if (!c.twoManEnabled) c.twoManEnabled = true;
  if (c.armDurationMs == 0) c.armDurationMs = 20000;
  if (!c.armConsumeOnInject) c.armConsumeOnInject = true;
  if (!c.armMaxDurationMs) c.armMaxDurationMs = kArmMaxDurationLimitMs;
  if (!c.clipboardClearAfterMs) c.clipboardClearAfterMs = kDefaultClipboardClearAfterMs;
  if (!c.allowClipboardWhenDisarmed) c.allowClipboardWhenDisarmed = false;
  if (!c.allowClipboardOnInjectFailure) c.allowClipboardOnInjectFailure = false;
  if (!c.allowTypingFallback) c.allowTypingFallback = true;
  if (!c.macosPreferClipboard) c.macosPreferClipboard = true;
  if (c.maxInjectLen == 0) c.maxInjectLen = 256;
  if (c.approveWindowMs == 0) c.approveWindowMs = 15000;
  if (c.typingBackend.empty()) c.typingBackend = std::string(kTypingBackendXdotool);
  if (!c.approveConsumeOnInject) c.approveConsumeOnInject = true;
  if (!c.maxConnections) c.maxConnections = kDefaultMaxConnections;
  if (!c.maxConnectionsPerAddr) c.maxConnectionsPerAddr = kDefaultMaxConnectionsPerAddr;
  if (c.armFrom.empty()) c.armFrom = std::string(kArmFromPhone);
  if (!c.confirmOnDesktop) c.confirmOnDesktop = false;
  if (!c.notify) c.notify = true;
  if (!c.maxMessageAgeMs) c.maxMessageAgeMs = kDefaultMaxMessageAgeMs;
  if (!c.allowTargetPreview) c.allowTargetPreview = true;
  // Turning the target policy on without any list of one's own means the built-in list.
  if (c.targetPolicyEnabled && !c.useBuiltInAllowlist && c.allowedProcessNames.empty() &&
      c.allowedWindowTitles.empty() && c.deniedProcessNames.empty() &&
      c.deniedWindowTitles.empty()) {
    c.useBuiltInAllowlist = true;
  }
}

bool boolDeref(const OptBool& v, bool def) { return v.has_value() ? *v : def; }

}  // namespace korvane
