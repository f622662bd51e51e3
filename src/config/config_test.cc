#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "harness/temp_dir.h"

namespace korvane {
namespace {

// Runs loadConfig inside a temporary working directory holding the given files.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    oldCwd_ = ::getcwd(buf, sizeof buf);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(oldCwd_.c_str()), 0); }
  // Loads the configuration of the folder into `cfg`.
  bool load() {
    auto c = loadConfig();
    if (c) cfg = std::move(*c);
    return c.has_value();
  }
  void put(const std::string& name, const std::string& text) { dir_.write(name, text); }

  testing::TempDir dir_;
  std::string oldCwd_;
  ServerConfig cfg;
};

TEST_F(ConfigDir, PicksYamlThenYmlThenJson) {
  struct Case {
    std::vector<std::string> files;
    std::string want;
  };
  const Case cases[] = {
      {{}, "server_config.json"},
      {{"server_config.json"}, "server_config.json"},
      {{"server_config.yml", "server_config.json"}, "server_config.yml"},
      {{"server_config.yaml", "server_config.yml", "server_config.json"}, "server_config.yaml"},
  };
  for (const auto& c : cases) {
    for (const char* n : {"server_config.yaml", "server_config.yml", "server_config.json"}) {
      ::unlink(n);
    }
    for (const auto& f : c.files) put(f, "");
    EXPECT_EQ(pickConfigPath(), c.want);
  }
}

TEST_F(ConfigDir, YamlWinsOverJson) {
  put("server_config.yaml", "listen_addr: 127.0.0.1:1111\n");
  put("server_config.json", R"({"listen_addr": "127.0.0.1:2222"})");
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg.listenAddr, "127.0.0.1:1111");
}

TEST_F(ConfigDir, EmptyYamlGivesEveryDefault) {
  put("server_config.yaml", "");
  ASSERT_TRUE(load());
  EXPECT_EQ(cfg.listenAddr, "0.0.0.0:60768");
  EXPECT_EQ(cfg.maxPayloadLen, 4096);
  EXPECT_EQ(cfg.maxRequestsPerMin, 60);
  EXPECT_EQ(cfg.devicesFile, "devices.json");
  EXPECT_EQ(cfg.serverKeysFile, "server_keys.json");
  EXPECT_FALSE(cfg.requireSealedDeviceStore);
  EXPECT_FALSE(cfg.rotateKyberKeys);
  EXPECT_FALSE(cfg.rotateDevicePskOnRepair);
  EXPECT_EQ(cfg.pairHelloMaxPerMin, 30);
  EXPECT_EQ(cfg.logFile, "");
  EXPECT_EQ(cfg.logDir, "");
  EXPECT_EQ(cfg.logRotateMb, 10);
  EXPECT_EQ(cfg.logKeep, 10);
  EXPECT_EQ(cfg.logStderr, std::optional<bool>(true));
  EXPECT_EQ(cfg.logRedact, std::optional<bool>(true));
  EXPECT_EQ(cfg.armDurationMs, 20000);
  EXPECT_EQ(cfg.armConsumeOnInject, std::optional<bool>(true));
  EXPECT_EQ(cfg.allowClipboardWhenDisarmed, std::optional<bool>(false));
  EXPECT_EQ(cfg.allowClipboardOnInjectFailure, std::optional<bool>(false));
  EXPECT_EQ(cfg.allowTypingFallback, std::optional<bool>(true));
  EXPECT_EQ(cfg.macosPreferClipboard, std::optional<bool>(true));
  EXPECT_FALSE(cfg.allowNewlines);
  EXPECT_EQ(cfg.maxInjectLen, 256);
  EXPECT_EQ(cfg.twoManEnabled, std::optional<bool>(true));
  EXPECT_EQ(cfg.approveWindowMs, 15000);
  EXPECT_EQ(cfg.approveConsumeOnInject, std::optional<bool>(true));
  EXPECT_FALSE(cfg.targetPolicyEnabled);
  EXPECT_FALSE(cfg.useBuiltInAllowlist);
  EXPECT_TRUE(cfg.allowedProcessNames.empty());
  EXPECT_TRUE(cfg.deniedWindowTitles.empty());
  EXPECT_EQ(cfg.typingBackend, "xdotool");
  EXPECT_EQ(cfg.maxConnections, OptInt(256));
  EXPECT_EQ(cfg.maxConnectionsPerAddr, OptInt(64));
  EXPECT_EQ(cfg.maxMessageAgeMs, OptInt(30000));
  EXPECT_EQ(cfg.allowTargetPreview, std::optional<bool>(true));
  EXPECT_EQ(cfg.controlSocket, "");  // the daemon resolves it from XDG_RUNTIME_DIR
  EXPECT_EQ(cfg.armFrom, "phone");
  EXPECT_EQ(cfg.armMaxDurationMs, OptInt(3'600'000));
  EXPECT_EQ(cfg.clipboardClearAfterMs, OptInt(30'000));
  EXPECT_EQ(cfg.clipboardMaxPastes, 0);
}

TEST(Config, ArmFromIsOneOfThree) {
  for (const char* v : {"phone", "desktop", "either"}) {
    auto c = parseConfig(std::string("arm_from: ") + v, true);
    ASSERT_TRUE(c) << v;
    EXPECT_EQ(c->armFrom, v);
  }
  for (const char* v : {"Desktop", "both", "phone "}) {
    auto c = parseConfig(std::string(R"({"arm_from": ")") + v + "\"}", false);
    ASSERT_FALSE(c) << v;
    EXPECT_EQ(c.error().text(),
              std::string(R"(arm_from must be "phone", "desktop" or "either", got ")") + v + "\"");
  }
}

TEST(Config, ArmCapAndClipboardLimits) {
  struct Case {
    std::string text;
    OptInt armMax, clearAfter;  // after defaults
    std::int64_t maxPastes;
    std::string err;  // set: the parse fails with it
  };
  const Case cases[] = {
      {"arm_max_duration_ms: 60000", 60'000, 30'000, 0, ""},
      {"arm_max_duration_ms: 1", 1, 30'000, 0, ""},
      {"arm_max_duration_ms: 3600000", 3'600'000, 30'000, 0, ""},
      {"arm_max_duration_ms: 3600001",
       {},
       {},
       0,
       "arm_max_duration_ms must be between 1 and 3600000, got 3600001"},
      {"arm_max_duration_ms: 0",
       {},
       {},
       0,
       "arm_max_duration_ms must be between 1 and 3600000, got 0"},
      // Zero keeps the secret until something else is copied; it is not "unset".
      {"clipboard_clear_after_ms: 0", 3'600'000, 0, 0, ""},
      {"clipboard_clear_after_ms: 1500\nclipboard_max_pastes: 1", 3'600'000, 1500, 1, ""},
      {"clipboard_clear_after_ms: -1",
       {},
       {},
       0,
       "clipboard_clear_after_ms must not be negative, got -1"},
      {"clipboard_max_pastes: -2", {}, {}, 0, "clipboard_max_pastes must not be negative, got -2"},
  };
  for (const auto& c : cases) {
    auto parsed = parseConfig(c.text, true);
    if (!c.err.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    applyDefaults(*parsed);
    EXPECT_EQ(parsed->armMaxDurationMs, c.armMax) << c.text;
    EXPECT_EQ(parsed->clipboardClearAfterMs, c.clearAfter) << c.text;
    EXPECT_EQ(parsed->clipboardMaxPastes, c.maxPastes) << c.text;
  }
}

TEST(Config, TypingBackendIsOneOfTwo) {
  for (const char* v : {"xdotool", "builtin"}) {
    auto c = parseConfig(std::string("typing_backend: ") + v, true);
    ASSERT_TRUE(c) << v;
    EXPECT_EQ(c->typingBackend, v);
  }
  for (const char* v : {"Builtin", "xdotool ", "wtype"}) {
    auto c = parseConfig(std::string(R"({"typing_backend": ")") + v + "\"}", false);
    ASSERT_FALSE(c) << v;
    EXPECT_EQ(c.error().text(),
              std::string(R"(typing_backend must be "xdotool" or "builtin", got ")") + v + "\"");
  }
}

TEST(Config, ConnectionCapsAreBetweenOneAndTheLimit) {
  struct Case {
    std::string text;
    bool yaml;
    OptInt maxConns, perAddr;  // after defaults; both absent: the case must fail
    std::string err;
  };
  const Case cases[] = {
      {"", true, 256, 64, ""},
      {"max_connections: 1\nmax_connections_per_addr: 1", true, 1, 1, ""},
      {"max_connections: 65536\nmax_connections_per_addr: 65536", true, 65536, 65536, ""},
      {"max_connections: 4000", true, 4000, 64, ""},
      {"max_connections_per_addr: 500", true, 256, 500, ""},  // above the overall cap: allowed
      {"max_connections: ~", true, 256, 64, ""},
      {R"({"max_connections": 300, "Max_Connections_Per_Addr": 30})", false, 300, 30, ""},
      {R"({"max_connections": null})", false, 256, 64, ""},
      {"max_connections: 0", true, {}, {}, "max_connections must be between 1 and 65536, got 0"},
      {"max_connections: -5", true, {}, {}, "max_connections must be between 1 and 65536, got -5"},
      {"max_connections: 65537",
       true,
       {},
       {},
       "max_connections must be between 1 and 65536, got 65537"},
      {"max_connections_per_addr: 0",
       true,
       {},
       {},
       "max_connections_per_addr must be between 1 and 65536, got 0"},
      {R"({"max_connections_per_addr": -1})",
       false,
       {},
       {},
       "max_connections_per_addr must be between 1 and 65536, got -1"},
      {R"({"max_connections": 9223372036854775807})",
       false,
       {},
       {},
       "max_connections must be between 1 and 65536, got 9223372036854775807"},
  };
  for (const auto& c : cases) {
    auto parsed = parseConfig(c.text, c.yaml);
    if (!c.err.empty()) {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    applyDefaults(*parsed);
    EXPECT_EQ(parsed->maxConnections, c.maxConns) << c.text;
    EXPECT_EQ(parsed->maxConnectionsPerAddr, c.perAddr) << c.text;
  }
  // Values of the wrong type fail like any other integer key's.
  for (const auto& [text, yaml] :
       {std::pair{"max_connections: many", true}, std::pair{R"({"max_connections": "256"})", false},
        std::pair{R"({"max_connections_per_addr": 2.5})", false}}) {
    EXPECT_FALSE(parseConfig(text, yaml)) << text;
  }
}

TEST_F(ConfigDir, AnOutOfRangeCapStopsTheLoad) {
  put("server_config.yaml", "max_connections_per_addr: 0\n");
  auto st = loadConfig();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "parsing server_config.yaml: max_connections_per_addr must be between 1 and 65536, "
            "got 0");
}

TEST_F(ConfigDir, Failures) {
  struct Case {
    std::string file, text, wantPrefix;
  };
  const Case cases[] = {
      {"", "", "reading server_config.json: open server_config.json: "},
      {"server_config.json", "", "parsing server_config.json: "},
      {"server_config.json", "[1,2]", "parsing server_config.json: "},
      {"server_config.json", R"({"max_payload_len": "4096"})", "parsing server_config.json: "},
      {"server_config.json", R"({"max_payload_len": 1.5})", "parsing server_config.json: "},
      {"server_config.json", R"({"log_stderr": "false"})", "parsing server_config.json: "},
      {"server_config.json", R"({"allowed_process_names": "firefox"})",
       "parsing server_config.json: "},
      {"server_config.yaml", "max_payload_len: abc\n", "parsing server_config.yaml: "},
      {"server_config.yaml", "log_stderr: maybe\n", "parsing server_config.yaml: "},
      {"server_config.yaml", "listen_addr: [a, b]\n", "parsing server_config.yaml: "},
      {"server_config.yaml", "key: [unclosed\n", "parsing server_config.yaml: "},
      {"server_config.yaml", "- just\n- a list\n", "parsing server_config.yaml: "},
  };
  for (const auto& c : cases) {
    for (const char* n : {"server_config.yaml", "server_config.yml", "server_config.json"}) {
      ::unlink(n);
    }
    if (!c.file.empty()) put(c.file, c.text);
    auto st = loadConfig();
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text().rfind(c.wantPrefix, 0), 0u) << st.error().text();
    EXPECT_GT(st.error().text().size(), c.wantPrefix.size()) << "the cause's text is carried";
    if (c.file.empty()) {
      EXPECT_TRUE(st.error().text().ends_with("no such file or directory"));
    }
  }
}

TEST_F(ConfigDir, DirectoryNamedLikeTheFileIsAReadError) {
  ASSERT_EQ(::mkdir("server_config.json", 0755), 0);
  auto st = loadConfig();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("reading server_config.json: ", 0), 0u) << st.error().text();
}

TEST(Config, OptionalBooleansAbsentTrueFalse) {
  struct Case {
    std::string yaml;
    OptBool ServerConfig::*field;
    bool want;
  };
  const Case cases[] = {
      {"", &ServerConfig::logStderr, true},
      {"log_stderr: false", &ServerConfig::logStderr, false},
      {"log_stderr: true", &ServerConfig::logStderr, true},
      {"", &ServerConfig::logRedact, true},
      {"log_redact: false", &ServerConfig::logRedact, false},
      {"", &ServerConfig::twoManEnabled, true},
      {"two_man_enabled: false", &ServerConfig::twoManEnabled, false},
      {"", &ServerConfig::armConsumeOnInject, true},
      {"arm_consume_on_inject: false", &ServerConfig::armConsumeOnInject, false},
      {"", &ServerConfig::allowClipboardWhenDisarmed, false},
      {"allow_clipboard_when_disarmed: true", &ServerConfig::allowClipboardWhenDisarmed, true},
      {"", &ServerConfig::allowClipboardOnInjectFailure, false},
      {"allow_clipboard_on_inject_failure: true", &ServerConfig::allowClipboardOnInjectFailure,
       true},
      {"", &ServerConfig::allowTypingFallback, true},
      {"allow_typing_fallback: false", &ServerConfig::allowTypingFallback, false},
      {"", &ServerConfig::macosPreferClipboard, true},
      {"macos_prefer_clipboard: false", &ServerConfig::macosPreferClipboard, false},
      {"", &ServerConfig::approveConsumeOnInject, true},
      {"approve_consume_on_inject: false", &ServerConfig::approveConsumeOnInject, false},
      {"", &ServerConfig::confirmOnDesktop, false},
      {"confirm_on_desktop: true", &ServerConfig::confirmOnDesktop, true},
      {"", &ServerConfig::notify, true},
      {"notify: false", &ServerConfig::notify, false},
  };
  for (const auto& c : cases) {
    auto parsed = parseConfig(c.yaml, true);
    ASSERT_TRUE(parsed) << c.yaml;
    // Before defaults the key's absence is visible; afterwards both readings agree.
    EXPECT_EQ(((*parsed).*c.field).has_value(), !c.yaml.empty()) << c.yaml;
    EXPECT_EQ(boolDeref((*parsed).*c.field, c.want), c.want) << c.yaml;
    applyDefaults(*parsed);
    EXPECT_EQ((*parsed).*c.field, std::optional<bool>(c.want)) << c.yaml;
  }
}

TEST(Config, AllowlistRule) {
  struct Case {
    std::string yaml;
    bool want;
  };
  const Case cases[] = {
      {"target_policy_enabled: true", true},
      {"target_policy_enabled: false", false},
      {"target_policy_enabled: true\nallowed_process_names: [firefox]", false},
      {"target_policy_enabled: true\nallowed_window_titles: [Bank]", false},
      {"target_policy_enabled: true\ndenied_process_names: [xterm]", false},
      {"target_policy_enabled: true\ndenied_window_titles: [Terminal]", false},
      {"target_policy_enabled: true\nuse_built_in_allowlist: true\ndenied_process_names: [x]",
       true},
  };
  for (const auto& c : cases) {
    auto parsed = parseConfig(c.yaml, true);
    ASSERT_TRUE(parsed) << c.yaml;
    applyDefaults(*parsed);
    EXPECT_EQ(parsed->useBuiltInAllowlist, c.want) << c.yaml;
  }
}

TEST(Config, ZeroIsUnsetButNegativesAndBlanksStay) {
  auto parsed = parseConfig(
      "max_payload_len: -1\nmax_requests_per_min: 0\nlog_keep: -5\napprove_window_ms: -1\n"
      "listen_addr: '   '\nmax_inject_len: -1\n",
      true);
  ASSERT_TRUE(parsed);
  applyDefaults(*parsed);
  EXPECT_EQ(parsed->maxPayloadLen, -1);
  EXPECT_EQ(parsed->maxRequestsPerMin, 60);
  EXPECT_EQ(parsed->logKeep, -5);
  EXPECT_EQ(parsed->approveWindowMs, -1);
  EXPECT_EQ(parsed->listenAddr, "   ");
  EXPECT_EQ(parsed->maxInjectLen, -1);
}

TEST(Config, JsonKeysFoldCaseYamlKeysDoNot) {
  auto json = parseConfig(R"({"LISTEN_ADDR": "127.0.0.1:1", "Max_Payload_Len": 7,
                              "Allowed_Process_Names": ["a", "b"], "unknown_key": 1})",
                          false);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->listenAddr, "127.0.0.1:1");
  EXPECT_EQ(json->maxPayloadLen, 7);
  EXPECT_EQ(json->allowedProcessNames, (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(json->warnings, std::vector<std::string>{"unknown_key: not a setting"})
      << "keys in another case are the setting itself in JSON";

  auto yaml = parseConfig("LISTEN_ADDR: 127.0.0.1:1\nmax_payload_lenn: 7\n", true);
  ASSERT_TRUE(yaml);  // misspelt and wrongly cased keys are ignored, with a warning each
  EXPECT_EQ(yaml->listenAddr, "");
  EXPECT_EQ(yaml->maxPayloadLen, 0);
  EXPECT_EQ(yaml->warnings,
            (std::vector<std::string>{"LISTEN_ADDR: not a setting; did you mean listen_addr?",
                                      "max_payload_lenn: not a setting; did you mean "
                                      "max_payload_len?"}));
}

// A key the daemon does not know leaves its setting at the default: one warning per such
// key, in the file's order, naming the setting it was probably meant to be.
TEST(Config, UnknownKeysAreWarnedAboutWithTheNearestSetting) {
  struct Case {
    std::string text;
    bool yaml;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"two_man_enabeld: false\n",
       true,
       {"two_man_enabeld: not a setting; did you mean two_man_enabled?"}},
      {R"({"two_man_enabeld": false, "Listen_Addr": "127.0.0.1:7"})",
       false,
       {"two_man_enabeld: not a setting; did you mean two_man_enabled?"}},
      {"log_kep: 3\ncolour: blue\nmax_inject_len: 9\narm_durration_ms: 5\n",
       true,
       {"log_kep: not a setting; did you mean log_keep?", "colour: not a setting",
        "arm_durration_ms: not a setting; did you mean arm_duration_ms?"}},
      // Nothing near enough: "listen" is five letters short of listen_addr.
      {"listen: 127.0.0.1:7\n", true, {"listen: not a setting"}},
      // Keys that read ambiguously bare are quoted.
      {"\"two man enabled\": false\n",
       true,
       {"\"two man enabled\": not a setting; did you mean two_man_enabled?"}},
      {"", true, {}},
      {"listen_addr: 127.0.0.1:7\n", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseConfig(c.text, c.yaml);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->warnings, c.warnings);
  }
  // The misspelt gate stays at its default: the warning is all the user gets.
  auto parsed = parseConfig("two_man_enabeld: false\n", true);
  ASSERT_TRUE(parsed);
  applyDefaults(*parsed);
  EXPECT_EQ(parsed->twoManEnabled, std::optional<bool>(true));
}

// The system would bind 99999 as 34463, and 0 or no port as any free port, while the pairing
// code advertised what is written: such a port stops the start.
TEST(Config, ListenPortIsBetweenOneAnd65535) {
  struct Case {
    std::string addr;
    std::string err;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1:1", ""},
      {"127.0.0.1:65535", ""},
      {"[::1]:60768", ""},
      {":7000", ""},
      {"127.0.0.1:99999",
       "listen_addr \"127.0.0.1:99999\": the port must be between 1 and "
       "65535, got 99999"},
      {"127.0.0.1:0", "listen_addr \"127.0.0.1:0\": the port must be between 1 and 65535, got 0"},
      {"[::1]:65536",
       "listen_addr \"[::1]:65536\": the port must be between 1 and 65535, got "
       "65536"},
      {"host:-1", "listen_addr \"host:-1\": the port must be between 1 and 65535, got -1"},
      {"host:", "listen_addr \"host:\": the port must be between 1 and 65535, got none"},
      {"host:99999999999999999999",
       "listen_addr \"host:99999999999999999999\": the port must "
       "be between 1 and 65535, got 99999999999999999999"},
      // Forms that are not host and number are left to the listener and the pairing code.
      {"abc", ""},
      {"host:abc", ""},
      {"7000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto parsed = parseConfig("listen_addr: \"" + c.addr + "\"\n", true);
    if (c.err.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().text();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.err);
    }
  }
}

TEST(Config, EveryKeyIsRead) {
  const std::string yaml = R"(listen_addr: 127.0.0.1:9
max_payload_len: 1
max_requests_per_min: 2
devices_file: d.json
server_keys_file: k.json
require_sealed_device_store: true
rotate_kyber_keys: true
rotate_device_psk_on_repair: true
pair_hello_max_per_min: 3
log_file: l.log
log_dir: logs
log_rotate_mb: 4
log_keep: 5
log_stderr: false
log_redact: false
arm_duration_ms: 6
arm_consume_on_inject: false
allow_clipboard_when_disarmed: true
allow_clipboard_on_inject_failure: true
allow_typing_fallback: false
macos_prefer_clipboard: false
allow_newlines: true
max_inject_len: 7
two_man_enabled: false
approve_window_ms: 8
approve_consume_on_inject: false
target_policy_enabled: true
use_built_in_allowlist: true
allowed_process_names: [a]
allowed_window_titles: [b]
denied_process_names: [c]
denied_window_titles: [d, "e f"]
max_connections: 9
max_connections_per_addr: 10
control_socket: c.sock
arm_from: either
max_message_age_ms: 11000
allow_target_preview: false
)";
  auto c = parseConfig(yaml, true);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->listenAddr, "127.0.0.1:9");
  EXPECT_EQ(c->maxPayloadLen, 1);
  EXPECT_EQ(c->maxRequestsPerMin, 2);
  EXPECT_EQ(c->devicesFile, "d.json");
  EXPECT_EQ(c->serverKeysFile, "k.json");
  EXPECT_TRUE(c->requireSealedDeviceStore && c->rotateKyberKeys && c->rotateDevicePskOnRepair);
  EXPECT_EQ(c->pairHelloMaxPerMin, 3);
  EXPECT_EQ(c->logFile, "l.log");
  EXPECT_EQ(c->logDir, "logs");
  EXPECT_EQ(c->logRotateMb, 4);
  EXPECT_EQ(c->logKeep, 5);
  EXPECT_EQ(c->logStderr, std::optional<bool>(false));
  EXPECT_EQ(c->logRedact, std::optional<bool>(false));
  EXPECT_EQ(c->armDurationMs, 6);
  EXPECT_EQ(c->armConsumeOnInject, std::optional<bool>(false));
  EXPECT_EQ(c->allowClipboardWhenDisarmed, std::optional<bool>(true));
  EXPECT_EQ(c->allowClipboardOnInjectFailure, std::optional<bool>(true));
  EXPECT_EQ(c->allowTypingFallback, std::optional<bool>(false));
  EXPECT_EQ(c->macosPreferClipboard, std::optional<bool>(false));
  EXPECT_TRUE(c->allowNewlines);
  EXPECT_EQ(c->maxInjectLen, 7);
  EXPECT_EQ(c->twoManEnabled, std::optional<bool>(false));
  EXPECT_EQ(c->approveWindowMs, 8);
  EXPECT_EQ(c->approveConsumeOnInject, std::optional<bool>(false));
  EXPECT_TRUE(c->targetPolicyEnabled && c->useBuiltInAllowlist);
  EXPECT_EQ(c->allowedProcessNames, std::vector<std::string>{"a"});
  EXPECT_EQ(c->allowedWindowTitles, std::vector<std::string>{"b"});
  EXPECT_EQ(c->deniedProcessNames, std::vector<std::string>{"c"});
  EXPECT_EQ(c->deniedWindowTitles, (std::vector<std::string>{"d", "e f"}));
  EXPECT_EQ(c->maxConnections, OptInt(9));
  EXPECT_EQ(c->maxConnectionsPerAddr, OptInt(10));
  EXPECT_EQ(c->controlSocket, "c.sock");
  EXPECT_EQ(c->armFrom, "either");
  EXPECT_EQ(c->maxMessageAgeMs, OptInt(11000));
  EXPECT_EQ(c->allowTargetPreview, std::optional<bool>(false));
}

// Version 4's freshness window: a second at least (the timestamps are whole seconds), and at
// most 300 s, beyond which a replay could outlive the replay cache's memory of its nonce.
TEST(Config, MaxMessageAgeIsBetweenOneSecondAndFiveMinutes) {
  const std::pair<std::string, std::string> cases[] = {
      {"max_message_age_ms: 1000", ""},
      {"max_message_age_ms: 300000", ""},
      {"max_message_age_ms: ~", ""},
      {"max_message_age_ms: 999", "max_message_age_ms must be between 1000 and 300000, got 999"},
      {"max_message_age_ms: 0", "max_message_age_ms must be between 1000 and 300000, got 0"},
      {"max_message_age_ms: 300001",
       "max_message_age_ms must be between 1000 and 300000, got 300001"},
      {"max_message_age_ms: -30000",
       "max_message_age_ms must be between 1000 and 300000, got -30000"},
  };
  for (const auto& [text, want] : cases) {
    auto c = parseConfig(text, true);
    EXPECT_EQ(c ? "" : c.error().text(), want) << text;
  }
}

}  // namespace
}  // namespace korvane
