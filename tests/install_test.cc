// What a packager and a person installing Korvane get: `cmake --install` lays out the
// binaries, the user unit (rewritten for the prefix), the example configuration, the
// manual pages and the documents; the installed daemon starts from the installed example
// and tells the service manager when it is ready; the unit passes `systemd-analyze
// verify`; CPack builds a .deb with the right contents and dependencies that lintian
// passes without an error or a warning.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "harness/daemon.h"
#include "harness/temp_dir.h"
#include "util/files.h"
#include "util/net.h"
#include "util/process.h"

namespace korvane::testing {
namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : "";
}

// `cmake --install` of this build tree into a fresh prefix.
class Installed {
 public:
  Installed() {
    result_ =
        runTool({KORVANE_CMAKE_COMMAND, "--install", KORVANE_BINARY_DIR, "--prefix", prefix()});
  }
  const ToolResult& result() const { return result_; }
  std::string prefix() const { return dir_.path() + "/prefix"; }
  std::string at(const std::string& rel) const { return prefix() + "/" + rel; }

 private:
  TempDir dir_;
  ToolResult result_;
};

constexpr const char* kUnit = "lib/systemd/user/korvane.service";

TEST(Install, LaysOutTheExpectedFiles) {
  Installed in;
  ASSERT_EQ(in.result().status, 0) << in.result().output;

  EXPECT_TRUE(executable(in.at("bin/korvane")));
  EXPECT_TRUE(executable(in.at("bin/korvane-phone")));
  EXPECT_FALSE(fileExists(in.at("bin/korvane-protocol-vectors"))) << "a developer tool only";
  EXPECT_EQ(slurp(in.at("share/korvane/server_config.example.yaml")),
            slurp(std::string(KORVANE_SOURCE_DIR) + "/packaging/server_config.example.yaml"));
  for (const char* f : {"share/man/man1/korvane.1.gz", "share/man/man1/korvane-phone.1.gz",
                        "share/doc/korvane/README.md", "share/doc/korvane/PROTOCOL.md",
                        "share/doc/korvane/copyright", "share/doc/korvane/changelog.gz"}) {
    EXPECT_TRUE(fileExists(in.at(f))) << f;
  }
  // The changelog's latest entry is this version's.
  auto changes =
      runTool({"/bin/sh", "-c", "exec gzip -dc \"$0\"", in.at("share/doc/korvane/changelog.gz")});
  EXPECT_EQ(changes.output.rfind(std::string("korvane (") + KORVANE_VERSION + ") ", 0), 0u)
      << changes.output;

  // The unit names the installed daemon and example, not the package's /usr paths.
  const std::string unit = slurp(in.at(kUnit));
  EXPECT_TRUE(has(unit, "\nExecStart=" + in.at("bin/korvane") + "\n")) << unit;
  EXPECT_TRUE(has(unit, "cp " + in.at("share/korvane/server_config.example.yaml") + " ")) << unit;
  EXPECT_FALSE(std::regex_search(unit, std::regex("[ =]/usr/"))) << unit;
  EXPECT_TRUE(has(unit, "\nEnvironment=LANG=C.UTF-8\n")) << unit;
  EXPECT_TRUE(has(unit, "\nType=notify\n")) << unit;
  EXPECT_TRUE(has(unit, "\nWantedBy=graphical-session.target\n")) << unit;
  EXPECT_TRUE(has(unit, "\nLimitCORE=0\n")) << "no core file, even before the daemon runs";

  // KWin grants its typing interfaces by the exact path of the installed daemon.
  const std::string entry = slurp(in.at("share/applications/korvane.desktop"));
  EXPECT_TRUE(has(entry, "\nExec=" + in.at("bin/korvane") + "\n")) << entry;
  EXPECT_TRUE(has(entry, "\nType=Application\n")) << entry;
  EXPECT_TRUE(has(entry, "\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
                         "org_kde_plasma_window_management,org_kde_kwin_keystate\n"))
      << entry;

  auto v = runTool({in.at("bin/korvane-phone"), "--version"});
  EXPECT_EQ(v.status, 0) << v.output;

  // The manual pages are well-formed roff.
  if (lookPath("groff")) {
    for (const char* page : {"share/man/man1/korvane.1.gz", "share/man/man1/korvane-phone.1.gz"}) {
      auto g = runTool({"/bin/sh", "-c", "gzip -dc \"$0\" | groff -man -ww -z", in.at(page)});
      EXPECT_EQ(g.status, 0) << page << g.output;
      EXPECT_EQ(g.output, "") << page;
    }
  }
}

// The unit's own seeding step, run as systemd would run it in the working folder, gives
// a configuration the installed daemon starts from.
TEST(Install, TheSeededExampleConfigurationStartsTheDaemon) {
  Installed in;
  ASSERT_EQ(in.result().status, 0) << in.result().output;
  const std::string unit = slurp(in.at(kUnit));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nExecStartPre=/bin/sh -c '([^']*)'\n")))
      << unit;
  // systemd turns "$$" into "$" before the shell sees the command.
  const std::string seed = std::regex_replace(m[1].str(), std::regex("\\$\\$"), "$");

  TempDir work;
  auto r = runTool({"/bin/sh", "-c", seed}, {}, "", work.path());
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string example = slurp(work.file("server_config.yaml"));
  ASSERT_EQ(example, slurp(in.at("share/korvane/server_config.example.yaml")));
  // A second start leaves the (edited) configuration alone.
  work.write("server_config.yaml", "# mine\n");
  ASSERT_EQ(runTool({"/bin/sh", "-c", seed}, {}, "", work.path()).status, 0);
  EXPECT_EQ(work.read("server_config.yaml"), "# mine\n");

  // The example as seeded, on a free loopback port instead of the public default.
  const int port = freePort();
  work.write("server_config.yaml",
             std::regex_replace(example, std::regex("listen_addr: \"0\\.0\\.0\\.0:60768\""),
                                "listen_addr: \"127.0.0.1:" + std::to_string(port) + "\""));
  ::mkdir(work.file("bin").c_str(), 0755);
  work.write("bin/xdg-open", "#!/bin/sh\nexit 0\n");
  ::chmod(work.file("bin/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  Daemon d({.workDir = work.path(),
            .env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-test-bus"},
                    {"PATH", work.file("bin") + ":" + (path ? path : "")}},
            .unsetEnv = {"DISPLAY"}});
  EXPECT_TRUE(
      d.waitForLog("Korvane (Linux) started (listener=127.0.0.1:" + std::to_string(port) + ")"))
      << d.log();
}

TEST(Install, TheUnitPassesSystemdAnalyzeVerify) {
  if (!lookPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed here";
  Installed in;
  ASSERT_EQ(in.result().status, 0) << in.result().output;
  // The user manager's verification needs a runtime folder; the manual pages named in
  // Documentation= are looked up through MANPATH.
  TempDir rt;
  ::chmod(rt.path().c_str(), 0700);
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", rt.path()},
                                                  {"MANPATH", in.at("share/man")}};
  auto verify = [&](const std::string& unit) {
    return runTool({"systemd-analyze", "--user", "verify", unit}, env);
  };
  auto r = verify(in.at(kUnit));
  if (has(r.output, "Failed to initialize manager")) {
    GTEST_SKIP() << "systemd-analyze cannot set up a user manager here: " << r.output;
  }
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "") << "every setting is known and valid";

  // The check is not blind: a misspelt setting is reported.
  TempDir bad;
  bad.write("korvane.service",
            std::regex_replace(slurp(in.at(kUnit)), std::regex("\nRestart="), "\nRestartt="));
  EXPECT_TRUE(has(verify(bad.file("korvane.service")).output, "Unknown key"));
}

bool canBuildDeb() { return lookPath("dpkg-deb") && lookPath("dpkg-shlibdeps"); }
constexpr const char* kNoDpkgDev =
    "dpkg-deb and dpkg-shlibdeps (dpkg-dev) are needed to build a .deb";

// The install a package gets (prefix /usr, stripped, into a staging folder), packaged into
// `out` with the project's CPack settings; the .deb's path, or empty after a failure that
// the test has been told of. A plain `cpack` does the same install itself, after building
// every target first, which has no place inside a test run.
std::string buildDeb(const TempDir& stage, const TempDir& out) {
  auto inst = runTool(
      {KORVANE_CMAKE_COMMAND, "--install", KORVANE_BINARY_DIR, "--prefix", "/usr", "--strip"},
      {{"DESTDIR", stage.path()}});
  EXPECT_EQ(inst.status, 0) << inst.output;
  if (inst.status != 0) return "";
  auto r = runTool({KORVANE_CPACK_COMMAND, "-G", "DEB", "--config",
                    std::string(KORVANE_BINARY_DIR) + "/CPackConfig.cmake", "-B", out.path(), "-D",
                    "CPACK_INSTALL_CMAKE_PROJECTS=", "-D",
                    "CPACK_INSTALLED_DIRECTORIES=" + stage.path() + ";."});
  EXPECT_EQ(r.status, 0) << r.output;
  std::smatch m;
  const bool generated =
      std::regex_search(r.output, m, std::regex("package: (\\S+\\.deb) generated"));
  EXPECT_TRUE(generated) << r.output;
  return generated ? m[1].str() : "";
}

TEST(Install, CPackBuildsADebianPackage) {
  if (!canBuildDeb()) GTEST_SKIP() << kNoDpkgDev;
  TempDir stage, out;
  const std::string deb = buildDeb(stage, out);
  ASSERT_FALSE(deb.empty());
  EXPECT_TRUE(std::regex_search(deb, std::regex("/korvane_[0-9.]+_[a-z0-9]+\\.deb$"))) << deb;

  auto depends = runTool({"dpkg-deb", "-f", deb, "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.output;
  // The programs the daemon runs, and the libraries it links, by their Debian 12 names.
  for (const char* p : {"xdotool", "procps", "libsodium23", "libsecret-1-0",
                        "libqrencode4", "libpng16-16", "libyaml-cpp0.7", "libfmt9", "libzbar0"}) {
    EXPECT_TRUE(
        std::regex_search(depends.output, std::regex(std::string("(^|, )") + p + "( \\(|,|\\n|$)")))
        << p << " in: " << depends.output;
  }
  // The daemon holds the clipboard itself.
  EXPECT_FALSE(std::regex_search(depends.output, std::regex("(^|, )xclip"))) << depends.output;

  auto contents = runTool({"dpkg-deb", "-c", deb});
  ASSERT_EQ(contents.status, 0) << contents.output;
  for (const char* f :
       {"./usr/bin/korvane\n", "./usr/bin/korvane-phone\n",
        "./usr/lib/systemd/user/korvane.service\n",
        "./usr/share/korvane/server_config.example.yaml\n", "./usr/share/man/man1/korvane.1.gz\n",
        "./usr/share/man/man1/korvane-phone.1.gz\n", "./usr/share/doc/korvane/PROTOCOL.md\n",
        "./usr/share/doc/korvane/copyright\n", "./usr/share/doc/korvane/changelog.gz\n",
        "./usr/share/applications/korvane.desktop\n"}) {
    EXPECT_TRUE(has(contents.output, f)) << f << " in:\n" << contents.output;
  }

  TempDir root;
  ASSERT_EQ(runTool({"dpkg-deb", "-x", deb, root.path()}).status, 0);
  const std::string unit = slurp(root.file("usr/lib/systemd/user/korvane.service"));
  EXPECT_EQ(unit, slurp(std::string(KORVANE_SOURCE_DIR) + "/packaging/korvane.service"))
      << "the package installs under /usr, where the unit's paths point already";
  EXPECT_EQ(slurp(root.file("usr/share/applications/korvane.desktop")),
            slurp(std::string(KORVANE_SOURCE_DIR) + "/packaging/korvane.desktop"));
}

// Debian's own checker has nothing to say against the package: no error, no warning
// (changelog, copyright file, compressed manual pages, description lines among them).
TEST(Install, TheDebianPackageLintsClean) {
  if (!canBuildDeb()) GTEST_SKIP() << kNoDpkgDev;
  if (!lookPath("lintian")) GTEST_SKIP() << "lintian is not installed";
  TempDir stage, out;
  const std::string deb = buildDeb(stage, out);
  ASSERT_FALSE(deb.empty());
  auto r = runTool({"lintian", "--allow-root", "--fail-on", "error,warning", deb});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(std::regex_search(r.output, std::regex("(^|\\n)[EW]: "))) << r.output;
}

// A datagram socket of the test's own where the service manager's would be.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next message, or empty when none comes within `wait`.
  std::string receive(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// The unit is Type=notify: the daemon says READY=1 once its listener answers, so systemd
// counts the start only then; a start that stops says nothing and exits 1, which makes
// `systemctl --user start` fail. (These machines run no user manager: the daemon is given a
// notification socket of the test's own, as the manager would give it one of its own.)
TEST(Install, TheDaemonTellsTheServiceManagerWhenItIsReady) {
  struct Case {
    const char* name;
    std::string config;  // {addr} is a free loopback address
    bool ready;
  };
  const Case cases[] = {
      {"a good start", "listen_addr: {addr}\n", true},
      {"a bad configuration", "listen_addr: {addr}\nmax_payload_len: many\n", false},
      {"a port out of range", "listen_addr: 127.0.0.1:99999\n", false},
      {"a devices file to mend", "listen_addr: {addr}\ndevices_file: d.json\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string addr = "127.0.0.1:" + std::to_string(freePort());
    work.write("server_config.yaml", std::regex_replace(c.config, std::regex("\\{addr\\}"), addr));
    work.write("d.json", R"({"devics": []})");
    ::mkdir(work.file("bin").c_str(), 0755);
    work.write("bin/xdg-open", "#!/bin/sh\nexit 0\n");  // the pairing code opens nowhere
    ::chmod(work.file("bin/xdg-open").c_str(), 0755);
    NotifySocket notify(work.file("notify"));
    ASSERT_TRUE(notify.ok()) << work.file("notify");
    const char* path = std::getenv("PATH");
    Daemon d({.workDir = work.path(),
              .env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvane-test-bus"},
                      {"NOTIFY_SOCKET", notify.path()},
                      {"PATH", work.file("bin") + ":" + (path ? path : "")}},
              .unsetEnv = {"DISPLAY"}});
    if (!c.ready) {
      EXPECT_EQ(d.waitExit(), 1) << d.log();
      EXPECT_EQ(notify.receive(std::chrono::milliseconds(0)), "") << d.log();
      continue;
    }
    const std::string said = notify.receive(std::chrono::seconds(20));
    EXPECT_TRUE(has("\n" + said + "\n", "\nREADY=1\n")) << said << "\n" << d.log();
    EXPECT_TRUE(has(said, "STATUS=listening on " + addr)) << said;
    // Ready means reachable: the listener answers by then.
    EXPECT_TRUE(dialTcp(addr, std::chrono::seconds(2))) << d.log();
    EXPECT_EQ(notify.receive(std::chrono::milliseconds(0)), "") << "said once";
  }
}

}  // namespace
}  // namespace korvane::testing
