// Daemons that handle every kind of secret with redaction switched off, so that the
// suite-wide log scan (DaemonLogs.NoSecretInAnyLog) checks the code's own discipline and
// not the redacting filter: injected texts (typed, refused, too long, with a line break),
// a pairing token, device keys and the server seed, logged to standard error and to a file.
#include <gtest/gtest.h>

#include "harness/daemon.h"
#include "harness/paired_daemon.h"
#include "harness/secret_registry.h"
#include "phone/msg_client.h"
#include "phone/pair_client.h"
#include "util/encoding.h"
#include "util/process.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
constexpr std::uint8_t kInject = kMsgInject, kApprove = kMsgApprove, kArm = kMsgArm;

TEST(SecretsE2E, InjectedTextsAreNeverLogged) {
  PairedDaemon d({.extraConfig = "log_redact: false\nlog_file: korvane.log\nlog_dir: logs\n"
                                 "max_inject_len: 40\ntwo_man_enabled: true"});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const std::string texts[] = {
      "Tr0ub4dor&3-correct-horse", "second password=hunter22", "line\nbreak-secret-9",
      std::string(64, 'Z') + "-too-long-for-the-limit", "tab\tseparated-secret"};
  for (const auto& t : texts) noteSecret(t);
  auto creds = d.creds("dev-a");
  for (const auto& t : texts) {
    auto r = phone::sendMessage(creds, kInject, asBytes(t));  // refused: not approved/armed
    ASSERT_TRUE(r) << r.error().text();
  }
  ASSERT_TRUE(phone::sendMessage(creds, kApprove, {}));
  ASSERT_TRUE(phone::sendMessage(creds, kArm, {}));
  for (const auto& t : texts) {
    auto r = phone::sendMessage(creds, kInject, asBytes(t));  // typing fails: no display
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(phone::sendMessage(creds, kApprove, {}));
  }
  EXPECT_TRUE(d.daemon().waitForLog("(len=25)")) << d.daemon().log();
  const std::string all = d.daemon().log();
  for (const auto& t : texts) EXPECT_EQ(all.find(t), std::string::npos) << t;
}

TEST(SecretsE2E, PairingTokenAndDeviceKeyAreNeverLogged) {
  TempDir dir;
  const int port = freePort();
  dir.write("server_config.yaml", "listen_addr: \"127.0.0.1:" + std::to_string(port) +
                                      "\"\nlog_redact: false\n");
  DaemonOptions o;
  o.workDir = dir.path();
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-test-bus"},
           {"PATH", dir.path()}};
  o.unsetEnv = {"DISPLAY"};
  Daemon d(o);
  ASSERT_TRUE(d.waitForLog("Korvane (Linux) started")) << d.log();
  RunOptions ro;
  ro.stderrMode = ChildOutput::kDiscard;
  auto scan = runProcess({"zbarimg", "--raw", "-q", dir.file("korvane-pair.png")}, ro);
  ASSERT_TRUE(scan.status) << scan.out;
  while (!scan.out.empty() && scan.out.back() == '\n') scan.out.pop_back();
  auto uri = phone::parsePairUri(scan.out);
  ASSERT_TRUE(uri) << uri.error().text();
  uri->host = "127.0.0.1";
  noteSecret(uri->token);
  phone::PairOptions po;
  po.deviceId = "secret-phone";
  auto creds = phone::pairWithDaemon(*uri, po);
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.log();
  noteSecretBytes(creds->deviceKey.view());
  auto r = phone::sendMessage(*creds, kArm, {});
  ASSERT_TRUE(r && r->status == 0);
  const std::string log = d.log();
  EXPECT_EQ(log.find(uri->token), std::string::npos);
  EXPECT_EQ(log.find(hexEncode(creds->deviceKey.view())), std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
