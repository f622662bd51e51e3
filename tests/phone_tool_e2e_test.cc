// korvane-phone against the real daemon: pairing from the QR image the daemon writes,
// the exit statuses for done, refused, failed and clipboard, credentials it must not
// trust, the hidden prompt, and a secret typed into a real X window. Every daemon listens
// on loopback, so the code it shows advertises loopback and the phone pairs from it as it
// stands; the test that listens on every address runs in a network namespace where
// loopback is the only interface.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "crypto/mlkem768.h"
#include "harness/daemon.h"
#include "harness/netns.h"
#include "harness/temp_dir.h"
#include "harness/x11_session.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/net.h"
#include "util/process.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoBus = "unix:path=/nonexistent/korvane-test-bus";

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs korvane-phone with `input` as its standard input. The input comes from a file:
// the phone reads a secret to the end of its input, and a file ends for certain.
ToolResult phone(const std::vector<std::string>& args, const std::string& input = "",
                 const std::map<std::string, std::string>& env = {}) {
  TempDir in;
  in.write("stdin", input);
  std::vector<std::string> argv{
      "/bin/sh",        "-c", "f=$1; shift; exec \"$@\" <\"$f\"", "sh", in.file("stdin"),
      KORVANE_PHONE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv, env);
}

// What a person's scanner reads from the daemon's image.
std::string scanQr(const std::string& png) {
  RunOptions o;
  o.stderrMode = ChildOutput::kDiscard;
  auto r = runProcess({"zbarimg", "--raw", "-q", png}, o);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

std::string uriParam(const std::string& uri, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(uri, m, std::regex("[?&]" + name + "=([^&]*)"))) return "";
  return m[1];
}

// ---- A daemon with no phone paired: it shows the pairing code ----

struct DaemonSetup {
  std::string host = "127.0.0.1";  // "0.0.0.0" only inside a namespace; "[::1]"
  std::string extraConfig;
  std::map<std::string, std::string> env;  // e.g. DISPLAY, XDG_SESSION_TYPE
};

class UnpairedDaemon {
 public:
  explicit UnpairedDaemon(DaemonSetup s = {}) {
    port_ = freePort();
    dir_.write("server_config.yaml", "listen_addr: \"" + s.host + ":" + std::to_string(port_) +
                                         "\"\n" + s.extraConfig + "\n");
    ::mkdir(dir_.file("bin").c_str(), 0755);
    // No desktop viewer; a clipboard that records what it is given (no compositor here).
    dir_.write("bin/xdg-open", "#!/bin/sh\nexit 0\n");
    dir_.write("bin/wl-copy", "#!/bin/sh\nexec /bin/cat > \"${0%/*}/../clipboard.txt\"\n");
    ::chmod(dir_.file("bin/xdg-open").c_str(), 0755);
    ::chmod(dir_.file("bin/wl-copy").c_str(), 0755);
    DaemonOptions o;
    o.workDir = dir_.path();
    o.env = s.env;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = kNoBus;
    const char* path = std::getenv("PATH");
    o.env["PATH"] = dir_.file("bin") + ":" + (path ? path : "");
    if (!o.env.contains("DISPLAY")) o.unsetEnv.push_back("DISPLAY");
    d_ = std::make_unique<Daemon>(o);
    started_ = d_->waitForLog("Korvane (Linux) started");
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  std::string png() const { return dir_.file("korvane-pair.png"); }
  std::string log() const { return d_->log(); }
  bool waitLog(const std::string& s) const { return d_->waitForLog(s); }
  std::string clipboard() const { return dir_.read("clipboard.txt"); }
  std::string devicesFile() const { return dir_.read("devices.json"); }
  void kill() { d_->kill(); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Daemon> d_;
  bool started_ = false;
};

// A phone whose credentials live in a folder of its own.
class PhoneToolE2E : public ::testing::Test {
 protected:
  std::string credPath() const { return home_.file("phone/credentials.json"); }
  ToolResult run(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"--credentials", credPath()});
    return phone(args, input);
  }
  // Pairs from the daemon's image, going where the code says: loopback.
  void pairWith(const UnpairedDaemon& d) const {
    ASSERT_TRUE(d.started()) << d.log();
    auto r = run({"pair", d.png()});
    ASSERT_EQ(r.status, 0) << r.output << "\n" << d.log();
  }
  Json credentials() const {
    auto j = parseJson(home_.read("phone/credentials.json"));
    return j ? *j : Json();
  }
  void writeCredentials(const Json& j) const {
    home_.write("phone/credentials.json", jsonIndented(j));
    ::chmod(credPath().c_str(), 0600);
  }

  TempDir home_;
};

// =====================================================================================
// Pairing
// =====================================================================================

// The phone writes its key into a folder its user names; a link planted at the name its
// temporary file used to have is neither followed nor replaced.
TEST_F(PhoneToolE2E, ALinkPlantedAtTheOldTemporaryNameIsLeftAlone) {
  ASSERT_EQ(::mkdir(home_.file("phone").c_str(), 0700), 0);
  home_.write("victim", "not the phone's");
  ::chmod(home_.file("victim").c_str(), 0644);
  ASSERT_EQ(::symlink(home_.file("victim").c_str(), (credPath() + ".tmp").c_str()), 0);
  UnpairedDaemon d;
  pairWith(d);
  EXPECT_EQ(modeOf(credPath()), 0600u);
  EXPECT_FALSE(credentials().value("device_id", "").empty())
      << home_.read("phone/credentials.json");
  EXPECT_EQ(home_.read("victim"), "not the phone's");
  EXPECT_EQ(modeOf(home_.file("victim")), 0644u);
  struct stat st {};
  ASSERT_EQ(::lstat((credPath() + ".tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PhoneToolE2E, PairsFromTheImageAndKeepsTheCredentialsOwnerOnly) {
  UnpairedDaemon d;
  const std::string scanned = scanQr(d.png());  // the image goes once the token is spent
  pairWith(d);
  const Json c = credentials();
  const std::string id = c.value("device_id", "");
  const std::string keyHex = c.value("device_key_hex", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("ios-[0-9a-f]{16}"))) << id;
  EXPECT_TRUE(d.waitLog("[pair] paired device_id=\"" + id + "\" from ")) << d.log();
  // The daemon stored the key this phone keeps.
  EXPECT_TRUE(has(d.devicesFile(), "\"key_hex\": \"" + keyHex + "\"")) << d.devicesFile();
  EXPECT_EQ(modeOf(credPath()), 0600u);
  EXPECT_EQ(modeOf(home_.file("phone")), 0700u);
  EXPECT_EQ(c.value("server_fp16_hex", ""), uriParam(scanned, "fp"));
  EXPECT_EQ(c.value("msg_version", 0), 4) << "the daemon paired with version 4";

  auto show = run({"show"});
  EXPECT_EQ(show.status, 0) << show.output;
  EXPECT_TRUE(has(show.output, id)) << show.output;
  EXPECT_TRUE(has(show.output, "127.0.0.1:" + std::to_string(d.port()))) << show.output;
  EXPECT_TRUE(has(show.output, c.value("server_fp16_hex", "-"))) << show.output;
  EXPECT_FALSE(has(show.output, keyHex)) << "the device key is never shown";
  EXPECT_TRUE(has(show.output, "message version:        4 (replies sealed)")) << show.output;

  // A second pairing would throw these credentials away: only with --force.
  const std::string before = home_.read("phone/credentials.json");
  auto again = run({"pair", d.png()});
  EXPECT_EQ(again.status, 2) << again.output;
  EXPECT_TRUE(has(again.output, "paired already")) << again.output;
  EXPECT_EQ(home_.read("phone/credentials.json"), before);
}

TEST_F(PhoneToolE2E, PairingRefusesAKeyThatDoesNotMatchTheCode) {
  // The code as shown offers pairing version 4, which like version 2 spends nothing
  // before a register opens; the same code without pv (an older daemon's) makes the tool
  // send version 1, whose hello spends the code. Version 1 first: the version 4 round
  // leaves credentials.
  for (const bool helloV1 : {true, false}) {
    SCOPED_TRACE(helloV1 ? "hello version 1" : "hello version 4");
    UnpairedDaemon d;
    ASSERT_TRUE(d.started()) << d.log();
    std::string uri = scanQr(d.png());
    ASSERT_TRUE(uri.ends_with("&pv=4")) << uri;
    if (helloV1) uri.resize(uri.size() - 5);
    const std::string fp = uriParam(uri, "fp");
    ASSERT_EQ(fp.size(), 32u) << uri;
    std::string wrongFp = fp;
    wrongFp[0] = wrongFp[0] == '0' ? '1' : '0';
    std::string wrong = std::regex_replace(uri, std::regex("fp=[0-9a-f]+"), "fp=" + wrongFp);

    // The link comes on standard input, as the help advises for links.
    auto r = run({"pair", "--host", "127.0.0.1", "-"}, wrong + "\n");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(has(r.output, "not the daemon that showed the code")) << r.output;
    EXPECT_FALSE(has(r.output, uriParam(uri, "token"))) << "the token is never printed";
    EXPECT_EQ(modeOf(credPath()), 0u) << "nothing is stored";
    EXPECT_EQ(d.devicesFile(), "") << "nothing of this phone reached the daemon";

    r = run({"pair", "--host", "127.0.0.1", "-"}, uri);
    if (helloV1) {
      // The hello spent the code; trying again with the right one says what happened.
      EXPECT_EQ(r.status, 2) << r.output;
      EXPECT_TRUE(has(r.output, "the pairing code was used already")) << r.output;
    } else {
      // Nothing was spent: the right code still pairs.
      EXPECT_EQ(r.status, 0) << r.output << d.log();
      EXPECT_TRUE(has(r.output, "paired as ")) << r.output;
    }
  }
}

// =====================================================================================
// Exit statuses
// =====================================================================================

struct Step {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string words;       // the first line, or its start
  std::string alsoSays{};  // a part of the rest (the hint)
};

void runSteps(const std::vector<Step>& steps,
              const std::function<ToolResult(const Step&)>& runner) {
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args) + " input " + ::testing::PrintToString(s.input));
    auto r = runner(s);
    EXPECT_EQ(r.status, s.status) << r.output;
    EXPECT_TRUE(r.output.starts_with(s.words)) << r.output;
    if (!s.alsoSays.empty()) {
      EXPECT_TRUE(has(r.output, s.alsoSays)) << r.output;
    }
    const std::string secret = s.input.substr(0, s.input.find_first_of("\r\n"));
    if (!secret.empty()) {
      EXPECT_FALSE(has(r.output, secret)) << "the secret is never printed";
    }
  }
}

TEST_F(PhoneToolE2E, ExitStatusesFollowTheGates) {
  UnpairedDaemon d;  // the defaults: approvals on, arm window of 20 s, no DISPLAY
  pairWith(d);
  const std::vector<Step> steps = {
      {{"send"},
       "Zq7-first\n",
       1,
       "refused: this phone has no approval for it",
       "None was sent, it expired"},
      {{"approve"}, "", 0, "approved\ndaemon: approved [status 0, stage approve"},
      // Refused at the arm window, after the approval was let through: it is spent.
      {{"send"},
       "Zq7-second\n",
       1,
       "refused: the arm window is not open",
       "This secret used up the phone's approval"},
      {{"arm", "1500"}, "", 0, "armed for 1500 ms\ndaemon: armed_for_ms=1500"},
      {{"send"},
       "Zq7-spent\n",
       1,
       "refused: this phone has no approval for it",
       "or a secret refused since used it up"},
      {{"disarm"}, "", 0, "disarmed"},
      {{"arm"}, "", 0, "armed for 20000 ms"},
      {{"approve"}, "", 0, "approved"},
      // Both gates open, but there is no display to type into; the reply gives no cause,
      // and the phone guesses none.
      {{"send"},
       "Zq7-third\n",
       2,
       "failed: the daemon could not type it",
       "The reply does not say why"},
      {{"send"}, "", 64, "korvane-phone: nothing to send"},
  };
  runSteps(steps, [this](const Step& s) { return run(s.args, s.input); });
  EXPECT_TRUE(d.waitLog("InjectPasswordToFocusedControl error")) << d.log();
}

// The code of a daemon on loopback names loopback, IPv4 or IPv6: the phone pairs from the
// image as it is, with no address given, and the pairing works.
TEST_F(PhoneToolE2E, PairsFromALoopbackCodeAsItStands) {
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    if (host == "[::1]" && !listenTcp("[::1]:0")) {
      std::fprintf(stderr, "IPv6 loopback case skipped: ::1 cannot be bound here\n");
      continue;
    }
    ::unlink(credPath().c_str());
    UnpairedDaemon d({.host = host});
    ASSERT_TRUE(d.started()) << d.log();
    EXPECT_TRUE(has(d.log(), "[warn] pairing: the listener is bound to loopback")) << d.log();
    auto r = run({"pair", d.png()});
    ASSERT_EQ(r.status, 0) << r.output << "\n" << d.log();
    EXPECT_TRUE(has(r.output, "with the daemon at " + host + ":" + std::to_string(d.port())))
        << r.output;
    auto approve = run({"approve"});
    EXPECT_EQ(approve.status, 0) << approve.output;
  }
}

TEST_F(PhoneToolE2E, ClipboardAndTextRefusalsWithApprovalsOff) {
  UnpairedDaemon d({.extraConfig = "two_man_enabled: false\n"
                                   "allow_clipboard_on_inject_failure: true\n"
                                   "arm_consume_on_inject: false\n"
                                   "max_inject_len: 16",
                    .env = {{"XDG_SESSION_TYPE", "wayland"}}});
  pairWith(d);
  const std::vector<Step> steps = {
      {{"approve"}, "", 1, "refused: approvals are turned off on the daemon"},
      {{"arm"}, "", 0, "armed"},
      // Exactly one line end is taken off: CR LF here...
      {{"send"},
       "Zq7-clip\r\n",
       3,
       "put on the clipboard instead: paste it within 30 s (the daemon clears it then)"},
  };
  runSteps(steps, [this](const Step& s) { return run(s.args, s.input); });
  EXPECT_EQ(d.clipboard(), "Zq7-clip");

  const std::vector<Step> refusals = {
      // ...and only one: the second line feed stays, and line breaks are not allowed.
      {{"send"}, "Zq7-two\n\n", 1, "refused: the daemon does not accept this text"},
      {{"send"}, "Zq7-seventeen-byt\n", 1, "refused: the daemon does not accept this text"},
      {{"send"}, "Zq7-sixteen-byte\n", 3, "put on the clipboard instead"},
  };
  runSteps(refusals, [this](const Step& s) { return run(s.args, s.input); });
  EXPECT_EQ(d.clipboard(), "Zq7-sixteen-byte");
  EXPECT_FALSE(has(d.log(), "Zq7")) << d.log();
}

// Something that answers on the daemon's address with a reply line of its own choosing:
// the reply is not authenticated, so its texts reach the terminal only escaped.
TEST_F(PhoneToolE2E, ControlCharactersFromAReplyAreShownEscaped) {
  UnpairedDaemon d;
  pairWith(d);
  const std::vector<std::string> replies = {
      R"({"v":1,"status":4,"stage":"inject\u001b]0;TITLE\u0007","reason":"ok\u001b[2J",)"
      R"("msg":"reason=bad_request; \u001b]0;TITLE\u0007x\u202eevil\r\n","ts_unix":1,"req_id":1})",
      R"({"v":1,"status":0,"stage":"arm","reason":"ok","msg":"armed_for_ms=5\u001b[31m",)"
      R"("ts_unix":1,"req_id":2})",
      "\x1b]0;TITLE\x07 not a reply",
  };
  // A phone of version 3 reads the line and shows its texts; one of version 4 refuses a
  // line that is not sealed. Neither lets a raw control through.
  for (const int version : {3, 4}) {
    for (const auto& reply : replies) {
      SCOPED_TRACE(reply + " to a phone of version " + std::to_string(version));
      auto ln = listenTcp("127.0.0.1:0");
      ASSERT_TRUE(ln);
      std::thread fake([&] {
        auto c = (*ln)->accept();
        if (!c) return;
        (*c)->setDeadline(std::chrono::steady_clock::now() + 10s);
        std::uint8_t buf[4096];
        (void)(*c)->read(buf, sizeof buf);  // the request; its content does not matter
        (void)(*c)->writeAll(asBytes(reply + "\n"));
      });
      Json j = credentials();
      j["port"] = std::stoi(splitHostPort((*ln)->addr())->second);
      j["msg_version"] = version;
      writeCredentials(j);
      auto r = run({"arm"});
      fake.join();
      EXPECT_NE(r.output, "") << "something was printed";
      for (const char* raw : {"\x1b", "\x07", "\xe2\x80\xae", "\r"}) {
        EXPECT_FALSE(has(r.output, raw)) << "a raw control reached the terminal: " << r.output;
      }
      if (version == 3 && reply.starts_with("{")) {
        EXPECT_TRUE(has(r.output, "\\x1b")) << r.output;
      }
    }
  }
}

// =====================================================================================
// Credentials that must not be trusted, and a daemon that is not there
// =====================================================================================

TEST_F(PhoneToolE2E, RefusesCredentialsThatCannotBeTrusted) {
  UnpairedDaemon d;
  pairWith(d);
  const Json good = credentials();
  auto otherKey = mlkem768::DecapsulationKey::generate();
  ASSERT_TRUE(otherKey);

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string words;
    bool reachesDaemon;
  };
  const std::vector<Case> cases = {
      {"readable by others", [&] { ::chmod(credPath().c_str(), 0644); }, "run chmod 600", false},
      {"daemon key swapped, fingerprint kept",
       [&] {
         Json j = good;
         j["server_pub_b64"] = base64StdEncode(otherKey->encapsulationKey());
         writeCredentials(j);
       },
       "does not match its fingerprint", false},
      {"missing", [&] { ::unlink(credPath().c_str()); }, "Pair this phone first", false},
      {"not JSON", [&] { home_.write("phone/credentials.json", "{"); }, "not a credentials file",
       false},
      {"another device key (a phone of version 3)",
       [&] {
         Json j = good;
         j["device_key_hex"] = std::string(64, '7');
         j["msg_version"] = 3;
         writeCredentials(j);
       },
       "failed: the daemon did not accept the message", true},
      // The daemon cannot seal its answer to a message it cannot open; a phone of version 4
      // does not take the plain line for its word.
      {"another device key (a phone of version 4)",
       [&] {
         Json j = good;
         j["device_key_hex"] = std::string(64, '7');
         writeCredentials(j);
       },
       "failed: the answer that came back is not sealed, so nothing vouches for it", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeCredentials(good);
    c.spoil();
    const int opened = countOf(d.log(), "connection opened from");
    auto r = run({"approve"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_TRUE(has(r.output, c.words)) << r.output;
    if (c.reachesDaemon) {
      EXPECT_TRUE(d.waitLog("decryptMessageFrame failed")) << d.log();
    } else {
      EXPECT_EQ(countOf(d.log(), "connection opened from"), opened) << "nothing was sent";
    }
  }

  writeCredentials(good);
  EXPECT_EQ(run({"approve"}).status, 0) << "the good credentials still work";
  d.kill();
  auto r = run({"approve"});
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_TRUE(
      has(r.output, "failed: could not reach the daemon at 127.0.0.1:" + std::to_string(d.port())))
      << r.output;
}

// =====================================================================================
// The command line
// =====================================================================================

TEST(PhoneToolUsage, WrongCommandLinesExit64WithoutEchoingWords) {
  TempDir dir;
  const std::string cred = dir.file("none.json");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"send", "Zq7-argument"},
      {"Zq7-word"},
      {"arm", "0"},
      {"arm", "-5"},
      {"arm", "5s"},
      {"arm", "1", "2"},
      {"approve", "now"},
      {"pair"},
      {"pair", "a.png", "b.png"},
      {"send", "--device-id", "x"},
      {"send", "--bogus"},
      {"--credentials"},
      {"help", "Zq7-topic"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> full = args;
    if (!args.empty() && args != std::vector<std::string>{"--credentials"}) {
      full.insert(full.begin(), {"--credentials", cred});
    }
    auto r = phone(full);
    EXPECT_EQ(r.status, 64) << r.output;
    EXPECT_FALSE(has(r.output, "Zq7")) << "words that may be a secret are not echoed";
    EXPECT_TRUE(has(r.output, "korvane-phone")) << r.output;
  }
}

TEST(PhoneToolUsage, HelpForEveryCommandNamesTheExitStatuses) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--help"}, "Usage: korvane-phone [--credentials FILE] COMMAND"},
      {{"help"}, "Usage: korvane-phone [--credentials FILE] COMMAND"},
      {{"pair", "--help"}, "Usage: korvane-phone pair"},
      {{"help", "send"}, "Usage: korvane-phone send"},
      {{"send", "-h"}, "exactly one trailing line feed"},
      {{"approve", "--help"}, "Usage: korvane-phone approve"},
      {{"arm", "--help"}, "Usage: korvane-phone arm"},
      {{"help", "disarm"}, "Usage: korvane-phone disarm"},
      {{"show", "--help"}, "Usage: korvane-phone show"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = phone(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, text)) << r.output;
    EXPECT_TRUE(has(r.output, "Exit status:\n  0   done")) << r.output;
    EXPECT_TRUE(has(r.output, "  64  wrong command line")) << r.output;
  }
  const auto v = phone({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(std::regex_match(v.output, std::regex("korvane-phone [0-9]+\\.[0-9]+\\.[0-9]+\n")))
      << v.output;
}

// =====================================================================================
// The hidden prompt, on a real terminal
// =====================================================================================

// Runs `argv` on a new pseudo-terminal, answers `prompt` with `answer`, and returns
// everything the terminal showed until the program ended.
std::string onTerminal(const std::vector<std::string>& argv, const std::string& prompt,
                       const std::string& answer) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  if (pid < 0) return "forkpty failed";
  std::string shown;
  bool answered = false;
  for (int i = 0; i < 400; ++i) {  // bounded: 400 polls of at most 50 ms
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      char buf[1024];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // the program and its terminal are gone
      shown.append(buf, static_cast<std::size_t>(n));
    }
    if (!answered && has(shown, prompt)) {
      (void)!::write(master, answer.data(), answer.size());
      answered = true;
    }
  }
  ::close(master);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return shown;
}

TEST_F(PhoneToolE2E, PromptHidesTheSecretAndGivesTheTerminalBack) {
  UnpairedDaemon d(
      {.extraConfig = "two_man_enabled: false\nallow_clipboard_on_inject_failure: true",
       .env = {{"XDG_SESSION_TYPE", "wayland"}}});
  pairWith(d);
  ASSERT_EQ(run({"arm"}).status, 0);
  const std::string script = "\"$0\" --credentials \"$1\" send; echo \"status=$?\"; stty -a";
  const std::string shown = onTerminal({"/bin/sh", "-c", script, KORVANE_PHONE_BIN, credPath()},
                                       "Secret (not shown): ", "Zq7-typed-at-the-prompt\n");
  EXPECT_TRUE(has(shown, "put on the clipboard instead: paste it")) << shown;
  EXPECT_TRUE(has(shown, "status=3")) << shown;
  EXPECT_FALSE(has(shown, "Zq7")) << "the terminal never showed the secret: " << shown;
  EXPECT_TRUE(std::regex_search(shown, std::regex("(^|\\s)echo(\\s|$)")))
      << "echo is back on afterwards: " << shown;
  EXPECT_EQ(d.clipboard(), "Zq7-typed-at-the-prompt");
}

// =====================================================================================
// The whole path a person takes: scan, pair, approve, arm, send into a real window
// =====================================================================================

TEST(PhoneToolNetns, PairsFromTheQrImageAndTypesIntoAnXWindow) {
  std::string why;
  switch (runInNetns("PhoneToolNetns.PairsFromTheQrImageAndTypesIntoAnXWindow",
                     "KORVANE_PHONE_TOOL_IN_NETNS", why)) {
    case NetnsStep::kSkip:
      GTEST_SKIP() << why;
    case NetnsStep::kDone:
      return;
    case NetnsStep::kInside:
      break;
  }
  X11Session x11;
  if (!x11.serverStarted()) GTEST_SKIP() << x11.error();
  ASSERT_TRUE(x11.ready()) << x11.error();
  // Listening on every address: with loopback the only interface, the code advertises
  // 127.0.0.1, and the phone goes where the code says.
  UnpairedDaemon d({.host = "0.0.0.0", .env = {{"DISPLAY", x11.display()}}});
  ASSERT_TRUE(d.started()) << d.log();
  TempDir config;
  const std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", config.path()}};
  auto phoneRun = [&](std::vector<std::string> args, const std::string& input = "") {
    return phone(args, input, env);
  };

  auto r = phoneRun({"pair", d.png()});
  ASSERT_EQ(r.status, 0) << r.output << "\n" << d.log();
  EXPECT_TRUE(has(r.output, "with the daemon at 127.0.0.1:" + std::to_string(d.port())))
      << r.output;
  const std::string credFile = config.file("korvane-phone/credentials.json");
  EXPECT_EQ(modeOf(credFile), 0600u);
  EXPECT_EQ(modeOf(config.file("korvane-phone")), 0700u);

  const std::string secret = "c0rrect Horse\tbattery-Zq7";
  r = phoneRun({"send"}, secret + "\n");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(phoneRun({"approve"}).status, 0);
  EXPECT_EQ(phoneRun({"arm"}).status, 0);
  r = phoneRun({"send"}, secret + "\n");
  EXPECT_EQ(r.status, 0) << r.output << "\n" << d.log();
  EXPECT_TRUE(r.output.starts_with("typed\n")) << r.output;
  EXPECT_EQ(x11.takeTyped(), secret) << "one line feed taken off, the rest typed as it is";

  // The approval and the arm window were used up.
  r = phoneRun({"send"}, secret + "\n");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(x11.takeTyped(), "");
  EXPECT_FALSE(has(d.log(), "Zq7")) << d.log();
}

}  // namespace
}  // namespace korvane::testing
