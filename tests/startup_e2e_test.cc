// The real korvane binary: start sequence, fatal lines and exit statuses, the listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "harness/daemon.h"
#include "harness/temp_dir.h"
#include "util/net.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

DaemonOptions optionsFor(const TempDir& dir, std::vector<std::string> args = {}) {
  DaemonOptions o;
  o.workDir = dir.path();
  o.args = std::move(args);
  // Keep the desktop out of reach: no viewer opens and no keyring is asked.
  o.env["DISPLAY"] = "";
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/korvane-test-bus";
  return o;
}

TEST(StartupE2E, EmptyYamlStartsWithDefaultsAndLogsTheStartedLine) {
  TempDir dir;
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  dir.write("server_config.yaml", "listen_addr: " + addr + "\n");
  Daemon d(optionsFor(dir, {"migrate-devices-stor"}));  // a misspelt command is ignored
  ASSERT_TRUE(d.waitForLog("Korvane (Linux) started (listener=" + addr + ")")) << d.log();
  const std::regex listening(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[net\] listening on )" +
                             std::string("127\\.0\\.0\\.1:") + std::to_string(port) +
                             R"( \(routes: /pair, /msg\)\n)");
  EXPECT_TRUE(std::regex_search(d.log(), listening)) << d.log();

  // The listener answers; an unknown route is refused and logged.
  auto c = dialTcp(addr, 2s);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->writeAll(asBytes("KORVA/1 /nope\n")));
  std::uint8_t b;
  (*c)->setReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto n = (*c)->read(&b, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "closed without a reply";
  EXPECT_TRUE(d.waitForLog("[net] reject: unknown route \"/nope\"")) << d.log();
}

// A key that is no setting is still ignored, but never silently: one warning each, in
// the configured log, and the daemon runs with the setting it was meant for at its default.
TEST(StartupE2E, UnknownConfigurationKeysAreWarnedAboutOnce) {
  TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  dir.write("server_config.yaml",
            "listen_addr: " + addr + "\nlog_file: k.log\ntwo_man_enabeld: false\ncolour: blue\n");
  Daemon d(optionsFor(dir));
  ASSERT_TRUE(d.waitForLog("Korvane (Linux) started (listener=" + addr + ")")) << d.log();
  const std::string misspelt =
      "[warn] two_man_enabeld: not a setting; did you mean two_man_enabled?\n";
  EXPECT_EQ(countOf(d.log(), misspelt), 1) << d.log();
  EXPECT_EQ(countOf(d.log(), "[warn] colour: not a setting\n"), 1) << d.log();
  EXPECT_LT(d.log().find(misspelt), d.log().find("[warn] colour")) << "in the file's order";
  EXPECT_NE(dir.read("k.log").find(misspelt), std::string::npos) << dir.read("k.log");
}

TEST(StartupE2E, MissingConfigurationIsFatalBeforeBinding) {
  TempDir dir;
  Daemon d(optionsFor(dir));
  ASSERT_EQ(d.waitExit(), 1);
  const std::regex fatal(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} loadConfig failed: reading server_config\.json: open server_config\.json: no such file or directory\n$)");
  EXPECT_TRUE(std::regex_match(d.log(), fatal)) << d.log();
}

TEST(StartupE2E, BadConfigurationIsFatal) {
  TempDir dir;
  dir.write("server_config.json", "");
  Daemon d(optionsFor(dir));
  ASSERT_EQ(d.waitExit(), 1);
  EXPECT_NE(d.log().find("loadConfig failed: parsing server_config.json: "), std::string::npos)
      << d.log();
}

TEST(StartupE2E, PortInUseIsFatal) {
  TempDir dir;
  auto taken = listenTcp("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string addr = (*taken)->addr();
  dir.write("server_config.yaml", "listen_addr: " + addr + "\n");
  Daemon d(optionsFor(dir));
  ASSERT_EQ(d.waitExit(), 1) << d.log();
  EXPECT_NE(d.log().find("startUnifiedListener failed: listen " + addr +
                         ": bind: address already in use\n"),
            std::string::npos)
      << d.log();
  EXPECT_EQ(d.log().find("Korvane (Linux) started"), std::string::npos);
}

TEST(StartupE2E, LogFileOnlyWhenStderrIsOff) {
  TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  dir.write("server_config.yaml",
            "listen_addr: " + addr + "\nlog_dir: logs/nested\nlog_stderr: false\n");
  Daemon d(optionsFor(dir));
  const std::string started = "Korvane (Linux) started (listener=" + addr + ")";
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = dir.read("logs/nested/korvane.log").find(started) != std::string::npos;
    if (!seen) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seen) << dir.read("logs/nested/korvane.log");
  EXPECT_EQ(d.log().find(started), std::string::npos) << "standard error stays quiet";
}

// Run by hand or by another service manager the daemon inherits a umask of 022; the log file
// it creates is owner-only all the same, and one an older version left readable to all is
// tightened. Both forms of the setting: log_file and log_dir.
TEST(StartupE2E, TheLogFileIsOwnerOnlyUnderUmask022) {
  struct Case {
    const char* name;
    std::string config;
    std::string logName;
    bool preexisting;
  };
  const Case cases[] = {
      {"log_file, new", "log_file: own.log\n", "own.log", false},
      {"log_dir, new", "log_dir: logs\n", "logs/korvane.log", false},
      {"log_file left 0644 by an older version", "log_file: old.log\n", "old.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    dir.write("server_config.yaml", "listen_addr: " + addr + "\n" + c.config);
    if (c.preexisting) {
      dir.write(c.logName, "earlier line\n");
      ::chmod(dir.file(c.logName).c_str(), 0644);
    }
    const mode_t old = ::umask(022);
    Daemon d(optionsFor(dir));
    ::umask(old);
    const std::string started = "Korvane (Linux) started (listener=" + addr + ")";
    ASSERT_TRUE(d.waitForLog(started)) << d.log();
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
      seen = dir.read(c.logName).find(started) != std::string::npos;
      if (!seen) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(seen) << dir.read(c.logName);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file(c.logName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (c.preexisting) {
      EXPECT_EQ(dir.read(c.logName).rfind("earlier line\n", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace korvane::testing
