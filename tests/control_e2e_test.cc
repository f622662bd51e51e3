// The person at the desktop: the real daemon driven through its control socket by the real
// `korvane` command words (status, pair, devices, rename, revoke, arm, disarm), with the
// daemon running and stopped, plaintext and sealed devices files, desktop notifications on a
// private session bus with a notification server of the tests' own, and one daemon per
// folder. Every daemon listens on a free loopback port; phones talk to 127.0.0.1 only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "harness/daemon.h"
#include "harness/keyring_session.h"
#include "harness/notification_server.h"
#include "harness/paired_daemon.h"
#include "harness/secret_registry.h"
#include "harness/temp_dir.h"
#include "harness/x11_session.h"
#include "phone/msg_client.h"
#include "phone/pair_client.h"
#include "util/files.h"
#include "util/process.h"
#include "wire/protocol.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoBus = "unix:path=/nonexistent/korvane-test-bus";

// The environment the command words run in: the daemon's folder, no runtime folder (so the
// socket is korvane.sock there), no desktop unless the test gives one.
std::map<std::string, std::string> commandEnv(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", ""}, {"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", kNoBus}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

ToolResult korvane(const std::string& dir, std::vector<std::string> args,
                   const std::map<std::string, std::string>& env = commandEnv()) {
  args.insert(args.begin(), KORVANE_BIN);
  return runTool(args, env, "", dir);
}

std::string scanQr(const std::string& path) {
  RunOptions o;
  o.stderrMode = ChildOutput::kDiscard;
  auto r = runProcess({"zbarimg", "--raw", "-q", path}, o);
  if (!r.status) return "";
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<phone::Reply> send(const phone::Credentials& c, std::uint8_t type,
                          std::string_view payload = "") {
  return phone::sendMessage(c, type, asBytes(payload));
}

// `korvane pair` run as a person would, in the background, until its link is out.
struct PairCommand {
  BackgroundTool tool;
  std::string link;

  PairCommand(const std::string& dir, std::vector<std::string> args,
              const std::map<std::string, std::string>& env = commandEnv())
      : tool(
            [&] {
              args.insert(args.begin(), {KORVANE_BIN, "pair"});
              return args;
            }(),
            env, dir) {
    if (!tool.waitForOutput("waiting for a phone to pair")) return;
    static const std::regex kLink(R"((^|\n)(korvane://pair\?[^\n]*)\n)");
    std::smatch m;
    const std::string o = tool.output();
    if (std::regex_search(o, m, kLink)) link = m[2];
    noteSecret(link);
  }
};

phone::PairUri loopback(const std::string& link) {
  auto u = phone::parsePairUri(link);
  EXPECT_TRUE(u) << link;
  if (!u) return {};
  u->host = "127.0.0.1";  // the link names this machine's address, where tests never send
  return *u;
}

TEST(ControlE2E, ASecondPhonePairsWhileOneIsPairedAndARevokedOneIsRefusedAtOnce) {
  KeyringSession bus(KeyringSession::Mode::kBusOnly);
  ASSERT_TRUE(bus.ok()) << bus.error();
  NotificationServer srv(bus.busAddress());
  ASSERT_TRUE(srv.ok()) << srv.error();
  PairedDaemon d({.deviceIds = {"dev-a"},
                  .env = {{"DBUS_SESSION_BUS_ADDRESS", bus.busAddress()},
                          {"XDG_RUNTIME_DIR", bus.runtimeDir()}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const auto env = commandEnv(
      {{"DBUS_SESSION_BUS_ADDRESS", bus.busAddress()}, {"XDG_RUNTIME_DIR", bus.runtimeDir()}});
  const std::string dir = d.dir().path();

  PairCommand pair(dir, {"--name", "Tablet"}, env);
  ASSERT_FALSE(pair.link.empty()) << pair.tool.output();
  // The image a person scans says the same as the link.
  EXPECT_EQ(scanQr(d.dir().file("korvane-pair.png")), pair.link);
  auto creds = phone::pairWithDaemon(loopback(pair.link), {});
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << d.daemon().log();
  ASSERT_EQ(pair.tool.waitExit(), 0) << pair.tool.output();
  EXPECT_NE(pair.tool.output().find("paired: " + creds->deviceId + " (Tablet)\n"),
            std::string::npos)
      << pair.tool.output();
  EXPECT_FALSE(fileExists(d.dir().file("korvane-pair.png"))) << "the spent code is removed";

  // The code was for one phone: a second try with it finds nothing to pair with.
  EXPECT_FALSE(phone::pairWithDaemon(loopback(pair.link), {}));

  auto listed = korvane(dir, {"devices"}, env);
  ASSERT_EQ(listed.status, 0) << listed.output;
  const std::regex two("dev-a\t-\tpaired \\(unknown\\)\n" + creds->deviceId +
                       "\tTablet\tpaired \\d{4}-\\d\\d-\\d\\dT[^\n]+\n");
  EXPECT_TRUE(std::regex_match(listed.output, two)) << listed.output;

  auto revoked = korvane(dir, {"revoke", "dev-a"}, env);
  ASSERT_EQ(revoked.status, 0) << revoked.output;
  EXPECT_EQ(revoked.output, "revoked dev-a\n");
  auto r = send(d.creds("dev-a"), kMsgArm);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 8) << r->line;  // as for any unknown device, without a restart
  r = send(*creds, kMsgArm);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0) << r->line;
  EXPECT_EQ(korvane(dir, {"revoke", "dev-a"}, env).output,
            "korvane: no paired device with that id\n");

  // The desktop was told of both, by name.
  ASSERT_TRUE(srv.waitForNotices(2)) << d.daemon().log();
  const auto notices = srv.notices();
  EXPECT_EQ(notices[0].summary, "Phone paired");
  EXPECT_EQ(notices[0].body, "Tablet (" + creds->deviceId + ") can now send secrets");
  EXPECT_EQ(notices[1].summary, "Phone revoked");
  EXPECT_EQ(notices[1].body, "dev-a (dev-a) can no longer send secrets");
}

TEST(ControlE2E, InterruptingPairWithdrawsTheCode) {
  PairedDaemon d({.deviceIds = {"dev-a"}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  PairCommand pair(d.dir().path(), {});
  ASSERT_FALSE(pair.link.empty()) << pair.tool.output();
  EXPECT_NE(korvane(d.dir().path(), {"status"}).output.find("pairing code: open until "),
            std::string::npos);
  pair.tool.signal(SIGINT);
  EXPECT_EQ(pair.tool.waitExit(), 1);
  EXPECT_NE(pair.tool.output().find("pairing code withdrawn\n"), std::string::npos);
  ASSERT_TRUE(d.daemon().waitForLog("withdrawn")) << d.daemon().log();
  EXPECT_NE(korvane(d.dir().path(), {"status"}).output.find("pairing code: none\n"),
            std::string::npos);
  EXPECT_FALSE(phone::pairWithDaemon(loopback(pair.link), {.timeout = 5s}));
}

// The devices file edited by the command itself while no daemon runs, in the form it has.
TEST(ControlE2E, RenameAndRevokeWithTheDaemonStoppedKeepTheFileInItsForm) {
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plaintext");
    KeyringSession kr;
    ASSERT_TRUE(kr.ok()) << kr.error();
    PairedDaemon d({.env = kr.env()});
    ASSERT_TRUE(d.started()) << d.daemon().log();
    const std::string dir = d.dir().path();
    d.daemon().kill();
    auto env = commandEnv(kr.env());
    env["XDG_RUNTIME_DIR"] = "";
    if (sealed) {
      ASSERT_EQ(korvane(dir, {"migrate-devices-store"}, env).status, 0);
    }
    const auto form = [&] {
      const std::string text = d.dir().read("devices.json");
      return text.find("\"nonce_b64\"") != std::string::npos ? "sealed" : "plaintext";
    };
    ASSERT_STREQ(form(), sealed ? "sealed" : "plaintext");

    auto st = korvane(dir, {"status"}, env);
    EXPECT_EQ(st.status, 3);
    EXPECT_EQ(st.output, "daemon: not running (nothing answers at korvane.sock)\nfolder: " +
                             absPath(dir) + "\n");
    auto r = korvane(dir, {"rename", "dev-a", "Work phone"}, env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("renamed dev-a to Work phone\n"), std::string::npos) << r.output;
    r = korvane(dir, {"revoke", "dev-b"}, env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("revoked dev-b\n"), std::string::npos) << r.output;
    EXPECT_EQ(korvane(dir, {"revoke", "dev-b"}, env).status, 1);
    EXPECT_STREQ(form(), sealed ? "sealed" : "plaintext");
    EXPECT_EQ(korvane(dir, {"devices"}, env).output, "dev-a\tWork phone\tpaired (unknown)\n");

    // The daemon reads what the command wrote; the revoked phone is unknown to it.
    ASSERT_TRUE(d.killAndRestart()) << d.daemon().log();
    EXPECT_TRUE(d.daemon().waitForLog("Loaded 1 device keys from")) << d.daemon().log();
    EXPECT_EQ(send(d.creds("dev-b"), kMsgArm)->status, 8);
    EXPECT_EQ(send(d.creds("dev-a"), kMsgArm)->status, 0);
  }
}

TEST(ControlE2E, UsageErrorsHelpAndVersion) {
  TempDir dir;
  dir.write("server_config.yaml", "listen_addr: 127.0.0.1:1\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;  // a part of it
  } const cases[] = {
      {{"--help"}, 0, "Usage: korvane [COMMAND [ARGUMENTS]]"},
      {{"--version"}, 0, "korvane 0."},
      {{"rename", "dev-a"}, 64, "korvane: usage: korvane rename ID NAME\n"},
      {{"rename", "dev-a", "bad\x1bname"}, 64, "korvane: name contains a control character\n"},
      {{"revoke"}, 64, "korvane: usage: korvane revoke ID\n"},
      {{"status", "now"}, 64, "korvane: status takes no arguments\n"},
      {{"arm", "0"}, 64, "SECONDS must be a whole number from 1 to 3600, got \"0\""},
      {{"arm", "3601"}, 64, "got \"3601\""},
      {{"pair", "--nom", "x"}, 64, "pair takes only --name NAME"},
      {{"arm"}, 3, "daemon: not running"},
      {{"disarm"}, 3, "daemon: not running"},
      {{"pair"}, 3, "daemon: not running"},
  };
  for (const Case& c : cases) {
    auto r = korvane(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos)
        << ::testing::PrintToString(c.args) << r.output;
  }
}

// Raw requests on the socket, as a careless script would send them.
std::string rawRequest(const std::string& sock, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect: " + std::string(std::strerror(errno));
  }
  // The daemon may answer (a refusal) and close before the request is written: that write
  // must fail, not end the test with SIGPIPE, and the answer is read all the same.
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fd);
  return out;
}

TEST(ControlE2E, MalformedRequestsGetAnErrorAndNothingElse) {
  PairedDaemon d({.extraConfig = "arm_from: desktop"});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const std::string sock = d.dir().file("korvane.sock");
  struct Case {
    std::string bytes;
    std::string answer;  // a part of the one line
  } const cases[] = {
      {"hello\n", R"({"ok":false,"error":"bad request: request is not one JSON object: )"},
      {"[1,2]\n", "request is not one JSON object: not an object"},
      {"{}\n", R"("error":"bad request: missing cmd")"},
      {R"({"cmd":7})"
       "\n",
       "cmd must be text"},
      {R"({"cmd":"reboot"})"
       "\n",
       R"("error":"unknown command \"reboot\"")"},
      {R"({"cmd":"status","folder":"/elsewhere"})"
       "\n",
       "this daemon serves "},
      {R"({"cmd":"rename","id":"dev-a"})"
       "\n",
       "missing name"},
      {R"({"cmd":"rename","id":"dev-a","name":""})"
       "\n",
       "name is empty"},
      {R"({"cmd":"arm","seconds":"ten"})"
       "\n",
       "seconds must be a whole number"},
      {R"({"cmd":"arm","seconds":86400})"
       "\n",
       "seconds must be between 1 and 3600"},
      {R"({"cmd":"status"})", "bad request: "},  // no line feed before the end
      {"{\"cmd\":\"" + std::string(5000, 'a') + "\"}\n", "bad request: request too long"},
  };
  for (const Case& c : cases) {
    const std::string got = rawRequest(sock, c.bytes);
    EXPECT_NE(got.find(c.answer), std::string::npos) << c.bytes.substr(0, 60) << " -> " << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
  }
  // Still serving, and nothing was changed by any of them.
  EXPECT_EQ(korvane(d.dir().path(), {"status"}).status, 0);
  EXPECT_EQ(korvane(d.dir().path(), {"devices"}).output,
            "dev-a\t-\tpaired (unknown)\ndev-b\t-\tpaired (unknown)\n");
}

// A child that becomes another user and asks for the status.
std::string asOtherUser(const std::string& sock) {
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      (void)!::write(p[1], "setresuid failed", 16);
      ::_exit(1);
    }
    const std::string got = rawRequest(sock, "{\"cmd\":\"status\"}\n");
    (void)!::write(p[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(p[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return out;
}

TEST(ControlE2E, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another uid";
  PairedDaemon d;
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const std::string sock = d.dir().file("korvane.sock");
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The socket's own mode keeps others out...
  EXPECT_EQ(asOtherUser(sock), "connect: Permission denied");
  // ...and were it opened up, the daemon still asks who is calling.
  ASSERT_EQ(::chmod(d.dir().path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  EXPECT_EQ(asOtherUser(sock),
            "{\"ok\":false,\"error\":\"refused: only uid 0 may control this "
            "daemon\"}\n");
  EXPECT_TRUE(d.daemon().waitForLog("[control] refused a connection from uid 65534 (pid "))
      << d.daemon().log();
}

#define REQUIRE_X11(x11)                                     \
  if (!(x11).serverStarted()) GTEST_SKIP() << (x11).error(); \
  ASSERT_TRUE((x11).ready()) << (x11).error()

TEST(ControlE2E, ArmFromDesktopRefusesThePhonesArmAndTypesAfterKorvaneArm) {
  X11Session x11;
  REQUIRE_X11(x11);
  PairedDaemon d({.extraConfig = "arm_from: desktop\ntwo_man_enabled: false",
                  .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  const std::string dir = d.dir().path();
  for (int round = 0; round < 3; ++round) {
    const std::string secret = "desk-armed-" + std::to_string(round) + "-pw";
    noteSecret(secret);
    // A stolen key alone: its arm is refused, so its secret is not typed.
    auto r = send(d.creds("dev-a"), kMsgArm);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 4) << r->line;
    EXPECT_EQ(r->msg,
              "reason=bad_request; arming from a phone is off (arm_from: desktop); arm at the "
              "desktop");
    EXPECT_EQ(send(d.creds("dev-a"), kMsgInject, secret)->status, 1);
    EXPECT_EQ(x11.takeTyped(), "");
    // The person at the desktop arms; the next secret is typed, once.
    auto armed = korvane(dir, {"arm", "30"});
    ASSERT_EQ(armed.status, 0) << armed.output;
    EXPECT_EQ(armed.output, "armed for 30 s\n");
    EXPECT_NE(korvane(dir, {"status"}).output.find("arm window: open for 30 s\n"),
              std::string::npos);
    r = send(d.creds("dev-b"), kMsgInject, secret);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->line;
    EXPECT_EQ(x11.takeTyped(), secret);
    EXPECT_EQ(send(d.creds("dev-b"), kMsgInject, secret)->status, 1) << "the window was used up";
  }
  // A phone revoked while the daemon runs is refused at its next message; the other types.
  ASSERT_EQ(korvane(dir, {"revoke", "dev-a"}).status, 0);
  ASSERT_EQ(korvane(dir, {"arm"}).status, 0);
  EXPECT_EQ(send(d.creds("dev-a"), kMsgInject, "revoked-phone-pw")->status, 8);
  EXPECT_EQ(send(d.creds("dev-b"), kMsgInject, "still-types-pw")->status, 0);
  EXPECT_EQ(x11.takeTyped(), "still-types-pw");
  // disarm closes what arm opened.
  ASSERT_EQ(korvane(dir, {"arm"}).output, "armed for 20 s\n");
  ASSERT_EQ(korvane(dir, {"disarm"}).output, "disarmed\n");
  EXPECT_EQ(send(d.creds("dev-b"), kMsgInject, "after-disarm")->status, 1);
  // With the default arm_from, the desktop cannot arm.
  PairedDaemon phoneOnly;
  ASSERT_TRUE(phoneOnly.started());
  auto refused = korvane(phoneOnly.dir().path(), {"arm"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output,
            "korvane: arming from the desktop is off (arm_from: phone); set arm_from to desktop "
            "or either\n");
}

// confirm_on_desktop: each secret waits for "Type" on a notification naming the phone and the
// window; "Refuse", no answer, or a server without buttons refuse it.
TEST(ControlE2E, ConfirmOnDesktopTypesOnlyAfterTypeIsChosen) {
  X11Session x11;
  REQUIRE_X11(x11);
  KeyringSession bus(KeyringSession::Mode::kBusOnly);
  ASSERT_TRUE(bus.ok()) << bus.error();
  struct Case {
    NotificationServer::Answer answer;
    bool actions;
    int status;
    std::string msg;
    bool typed;
  } const cases[] = {
      {NotificationServer::Answer::kType, true, 0, "auto-typing used", true},
      {NotificationServer::Answer::kType, true, 0, "auto-typing used", true},
      {NotificationServer::Answer::kType, true, 0, "auto-typing used", true},
      {NotificationServer::Answer::kRefuse, true, 4, "reason=bad_request; refused at the desktop",
       false},
      {NotificationServer::Answer::kNothing, true, 4,
       "reason=bad_request; no answer at the desktop in time", false},
      {NotificationServer::Answer::kType, false, 4,
       "reason=bad_request; cannot ask at the desktop (confirm_on_desktop needs a notification "
       "server with buttons)",
       false},
  };
  PairedDaemon d(
      {.extraConfig = "confirm_on_desktop: true\ntwo_man_enabled: false\n"
                      "arm_consume_on_inject: false\napprove_window_ms: 400",
       .env = {{"DISPLAY", x11.display()}, {"DBUS_SESSION_BUS_ADDRESS", bus.busAddress()}}});
  ASSERT_TRUE(d.started()) << d.daemon().log();
  ASSERT_EQ(send(d.creds("dev-a"), kMsgArm, R"({"ms":600000})")->status, 0);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    NotificationServer srv(bus.busAddress(), c.actions);
    ASSERT_TRUE(srv.ok()) << srv.error();
    srv.answerWith(c.answer);
    const std::string secret = "confirm-me-" + std::to_string(i++) + "-x";
    noteSecret(secret);
    auto r = send(d.creds("dev-a"), kMsgInject, secret);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->line << "\n" << d.daemon().log();
    EXPECT_EQ(r->msg, c.msg);
    EXPECT_EQ(x11.takeTyped(), c.typed ? secret : "");
    // The question (where the server shows buttons), then what became of the secret.
    ASSERT_TRUE(srv.waitForNotices(c.actions ? 2 : 1)) << d.daemon().log();
    const auto notices = srv.notices();
    const RecordedNotice& result = notices.back();
    if (c.actions) {
      EXPECT_EQ(notices[0].summary, "Type a secret?");
      EXPECT_EQ(notices[0].body, "dev-a wants to type a secret into xterm — “korvane-recorder”");
      EXPECT_EQ(notices[0].actions, (std::vector<std::string>{"type", "Type", "refuse", "Refuse"}));
    }
    EXPECT_EQ(result.summary, c.typed ? "Secret typed" : "Secret refused");
    EXPECT_NE(result.body.find("dev-a"), std::string::npos) << result.body;
    EXPECT_NE(result.body.find("xterm — “korvane-recorder”"), std::string::npos) << result.body;
    for (const RecordedNotice& n : notices) {
      EXPECT_EQ((n.summary + n.body).find(secret), std::string::npos) << n.body;
    }
    if (c.answer == NotificationServer::Answer::kNothing) {
      EXPECT_FALSE(srv.closed().empty()) << "the unanswered question is withdrawn";
    }
  }
}

// Issue: two daemons in one folder. The second stops before it touches anything there.
TEST(ControlE2E, ASecondDaemonInTheSameFolderStopsAndChangesNothing) {
  TempDir dir;
  const int port = freePort();
  dir.write("server_config.yaml", "listen_addr: 127.0.0.1:" + std::to_string(port) + "\n");
  ::mkdir(dir.file("bin").c_str(), 0755);  // no viewer: the code stays in its file
  DaemonOptions o;
  o.workDir = dir.path();
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", kNoBus}, {"DISPLAY", ""}, {"PATH", dir.file("bin")}};
  Daemon first(o);
  ASSERT_TRUE(first.waitForLog("Korvane (Linux) started")) << first.log();
  const std::vector<std::string> files = {"replay_journal.bin", "korvane-pair.png",
                                          "server_keys.json"};
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = dir.read(f);

  TempDir otherDir;  // the second one's own log, so the first one's is not overwritten
  DaemonOptions o2 = o;
  o2.launcher = {"sh", "-c", "exec \"$0\" 2>" + otherDir.file("second.log")};
  {
    Daemon second(o2);
    EXPECT_EQ(second.waitExit(), 1);
  }
  const std::string line = slurp(otherDir.file("second.log"));
  const std::regex fatal(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[fatal\] folder )" + dir.path() +
                         R"( is in use by another korvane process \(pid )" +
                         std::to_string(first.pid()) + R"(\)\n$)");
  EXPECT_TRUE(std::regex_match(line, fatal)) << line;
  for (const auto& f : files) EXPECT_EQ(dir.read(f), before[f]) << f;

  // The first one still answers and pairs from the code it wrote.
  auto st = korvane(dir.path(), {"status"});
  EXPECT_NE(st.output.find("daemon: running (pid " + std::to_string(first.pid()) + ")"),
            std::string::npos)
      << st.output;
  auto creds = phone::pairWithDaemon(loopback(scanQr(dir.file("korvane-pair.png"))), {});
  ASSERT_TRUE(creds) << creds.error().text() << "\n" << first.log();
  EXPECT_EQ(send(*creds, kMsgArm)->status, 0);
}

}  // namespace
}  // namespace korvane::testing
