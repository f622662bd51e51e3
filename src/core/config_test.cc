#include "core/config.h"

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
    saved_ = cfg;
    cfg = ServerConfig{};
    char buf[4096];
    oldCwd_ = ::getcwd(buf, sizeof buf);
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(::chdir(oldCwd_.c_str()), 0);
    cfg = saved_;
  }
  void put(const std::string& name, const std::string& text) { dir_.write(name, text); }

  testing::TempDir dir_;
  std::string oldCwd_;
  ServerConfig saved_;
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
  ASSERT_TRUE(loadConfig());
  EXPECT_EQ(cfg.ListenAddr, "127.0.0.1:1111");
}

TEST_F(ConfigDir, EmptyYamlGivesEveryDefault) {
  put("server_config.yaml", "");
  ASSERT_TRUE(loadConfig());
  EXPECT_EQ(cfg.ListenAddr, "0.0.0.0:60768");
  EXPECT_EQ(cfg.MaxPayloadLen, 4096);
  EXPECT_EQ(cfg.MaxRequestsPerMin, 60);
  EXPECT_EQ(cfg.DevicesFile, "devices.json");
  EXPECT_EQ(cfg.ServerKeysFile, "server_keys.json");
  EXPECT_FALSE(cfg.RequireSealedDeviceStore);
  EXPECT_FALSE(cfg.RotateKyberKeys);
  EXPECT_FALSE(cfg.RotateDevicePSKOnRepair);
  EXPECT_EQ(cfg.PairHelloMaxPerMin, 30);
  EXPECT_EQ(cfg.LogFile, "");
  EXPECT_EQ(cfg.LogDir, "");
  EXPECT_EQ(cfg.LogRotateMB, 10);
  EXPECT_EQ(cfg.LogKeep, 10);
  EXPECT_EQ(cfg.LogStderr, std::optional<bool>(true));
  EXPECT_EQ(cfg.LogRedact, std::optional<bool>(true));
  EXPECT_EQ(cfg.ArmDurationMs, 20000);
  EXPECT_EQ(cfg.ArmConsumeOnInject, std::optional<bool>(true));
  EXPECT_EQ(cfg.AllowClipboardWhenDisarmed, std::optional<bool>(false));
  EXPECT_EQ(cfg.AllowClipboardOnInjectFailure, std::optional<bool>(false));
  EXPECT_EQ(cfg.AllowTypingFallback, std::optional<bool>(true));
  EXPECT_EQ(cfg.MacOSPreferClipboard, std::optional<bool>(true));
  EXPECT_FALSE(cfg.AllowNewlines);
  EXPECT_EQ(cfg.MaxInjectLen, 256);
  EXPECT_EQ(cfg.TwoManEnabled, std::optional<bool>(true));
  EXPECT_EQ(cfg.ApproveWindowMs, 15000);
  EXPECT_EQ(cfg.ApproveConsumeOnInject, std::optional<bool>(true));
  EXPECT_FALSE(cfg.TargetPolicyEnabled);
  EXPECT_FALSE(cfg.UseBuiltInAllowlist);
  EXPECT_TRUE(cfg.AllowedProcessNames.empty());
  EXPECT_TRUE(cfg.DeniedWindowTitles.empty());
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
      {"", &ServerConfig::LogStderr, true},
      {"log_stderr: false", &ServerConfig::LogStderr, false},
      {"log_stderr: true", &ServerConfig::LogStderr, true},
      {"", &ServerConfig::LogRedact, true},
      {"log_redact: false", &ServerConfig::LogRedact, false},
      {"", &ServerConfig::TwoManEnabled, true},
      {"two_man_enabled: false", &ServerConfig::TwoManEnabled, false},
      {"", &ServerConfig::ArmConsumeOnInject, true},
      {"arm_consume_on_inject: false", &ServerConfig::ArmConsumeOnInject, false},
      {"", &ServerConfig::AllowClipboardWhenDisarmed, false},
      {"allow_clipboard_when_disarmed: true", &ServerConfig::AllowClipboardWhenDisarmed, true},
      {"", &ServerConfig::AllowClipboardOnInjectFailure, false},
      {"allow_clipboard_on_inject_failure: true", &ServerConfig::AllowClipboardOnInjectFailure,
       true},
      {"", &ServerConfig::AllowTypingFallback, true},
      {"allow_typing_fallback: false", &ServerConfig::AllowTypingFallback, false},
      {"", &ServerConfig::MacOSPreferClipboard, true},
      {"macos_prefer_clipboard: false", &ServerConfig::MacOSPreferClipboard, false},
      {"", &ServerConfig::ApproveConsumeOnInject, true},
      {"approve_consume_on_inject: false", &ServerConfig::ApproveConsumeOnInject, false},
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
    EXPECT_EQ(parsed->UseBuiltInAllowlist, c.want) << c.yaml;
  }
}

TEST(Config, ZeroIsUnsetButNegativesAndBlanksStay) {
  auto parsed = parseConfig(
      "max_payload_len: -1\nmax_requests_per_min: 0\nlog_keep: -5\napprove_window_ms: -1\n"
      "listen_addr: '   '\nmax_inject_len: -1\n",
      true);
  ASSERT_TRUE(parsed);
  applyDefaults(*parsed);
  EXPECT_EQ(parsed->MaxPayloadLen, -1);
  EXPECT_EQ(parsed->MaxRequestsPerMin, 60);
  EXPECT_EQ(parsed->LogKeep, -5);
  EXPECT_EQ(parsed->ApproveWindowMs, -1);
  EXPECT_EQ(parsed->ListenAddr, "   ");
  EXPECT_EQ(parsed->MaxInjectLen, -1);
}

TEST(Config, JsonKeysFoldCaseYamlKeysDoNot) {
  auto json = parseConfig(R"({"LISTEN_ADDR": "127.0.0.1:1", "Max_Payload_Len": 7,
                              "Allowed_Process_Names": ["a", "b"], "unknown_key": 1})",
                          false);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->ListenAddr, "127.0.0.1:1");
  EXPECT_EQ(json->MaxPayloadLen, 7);
  EXPECT_EQ(json->AllowedProcessNames, (std::vector<std::string>{"a", "b"}));

  auto yaml = parseConfig("LISTEN_ADDR: 127.0.0.1:1\nmax_payload_lenn: 7\n", true);
  ASSERT_TRUE(yaml);  // misspelt and wrongly cased keys are ignored without a message
  EXPECT_EQ(yaml->ListenAddr, "");
  EXPECT_EQ(yaml->MaxPayloadLen, 0);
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
)";
  auto c = parseConfig(yaml, true);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->ListenAddr, "127.0.0.1:9");
  EXPECT_EQ(c->MaxPayloadLen, 1);
  EXPECT_EQ(c->MaxRequestsPerMin, 2);
  EXPECT_EQ(c->DevicesFile, "d.json");
  EXPECT_EQ(c->ServerKeysFile, "k.json");
  EXPECT_TRUE(c->RequireSealedDeviceStore && c->RotateKyberKeys && c->RotateDevicePSKOnRepair);
  EXPECT_EQ(c->PairHelloMaxPerMin, 3);
  EXPECT_EQ(c->LogFile, "l.log");
  EXPECT_EQ(c->LogDir, "logs");
  EXPECT_EQ(c->LogRotateMB, 4);
  EXPECT_EQ(c->LogKeep, 5);
  EXPECT_EQ(c->LogStderr, std::optional<bool>(false));
  EXPECT_EQ(c->LogRedact, std::optional<bool>(false));
  EXPECT_EQ(c->ArmDurationMs, 6);
  EXPECT_EQ(c->ArmConsumeOnInject, std::optional<bool>(false));
  EXPECT_EQ(c->AllowClipboardWhenDisarmed, std::optional<bool>(true));
  EXPECT_EQ(c->AllowClipboardOnInjectFailure, std::optional<bool>(true));
  EXPECT_EQ(c->AllowTypingFallback, std::optional<bool>(false));
  EXPECT_EQ(c->MacOSPreferClipboard, std::optional<bool>(false));
  EXPECT_TRUE(c->AllowNewlines);
  EXPECT_EQ(c->MaxInjectLen, 7);
  EXPECT_EQ(c->TwoManEnabled, std::optional<bool>(false));
  EXPECT_EQ(c->ApproveWindowMs, 8);
  EXPECT_EQ(c->ApproveConsumeOnInject, std::optional<bool>(false));
  EXPECT_TRUE(c->TargetPolicyEnabled && c->UseBuiltInAllowlist);
  EXPECT_EQ(c->AllowedProcessNames, std::vector<std::string>{"a"});
  EXPECT_EQ(c->AllowedWindowTitles, std::vector<std::string>{"b"});
  EXPECT_EQ(c->DeniedProcessNames, std::vector<std::string>{"c"});
  EXPECT_EQ(c->DeniedWindowTitles, (std::vector<std::string>{"d", "e f"}));
}

}  // namespace
}  // namespace korvane
