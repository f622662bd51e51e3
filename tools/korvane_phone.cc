// korvane-phone: a command-line phone for the korvane daemon, on top of the phone library.
// It pairs from the daemon's QR image (or the link in it), keeps the credentials
// owner-only, and sends secrets and the approve, arm, disarm and look messages, telling the
// person in plain words what the daemon did and a script by its exit status. With a daemon
// that paired with version 4, only a sealed reply is taken for the daemon's word.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "credentials_file.h"
#include "phone/msg_client.h"
#include "phone/pair_client.h"
#include "phone_help.h"
#include "qr_scan.h"
#include "reply_words.h"
#include "secret_input.h"
#include "util/clock.h"
#include "util/net.h"
#include "util/quote.h"
#include "wire/message_frame.h"
#include "wire/protocol.h"
#include "wire/reply.h"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif

namespace korvane::phonecli {
namespace {

// A secret this long already exceeds what the daemon accepts by default (max_payload_len
// 4096), and it says so; its frame still fits the 16-bit length (kMaxFrameLen).
constexpr std::size_t kMaxSecretLen = 60 * 1024;
constexpr std::string_view kPrompt = "Secret (not shown): ";

struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::optional<std::string> credentials;
  std::optional<std::string> deviceId;
  std::optional<std::string> host;
  bool force = false;
  bool forWindow = false;
  bool help = false;
  bool version = false;
};

void out(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void err(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

int usageError(std::string_view msg, std::string_view command) {
  err(fmt::format("korvane-phone: {}\nTry 'korvane-phone {}--help'.\n", msg,
                  command.empty() ? "" : std::string(command) + " "));
  return kExitUsage;
}

// Failures can carry the daemon's own bytes (a reply that is not a reply line, a pairing
// error): like everything else from the network, they reach the terminal escaped.
int failure(std::string_view words, std::string_view hint = {}) {
  err(fmt::format("failed: {}\n", escapeNonPrintable(words)));
  if (!hint.empty()) err(fmt::format("{}\n", escapeNonPrintable(hint)));
  return kExitFailed;
}

std::string_view helpFor(std::string_view command) {
  if (command == "pair") return kPairHelp;
  if (command == "send") return kSendHelp;
  if (command == "approve") return kApproveHelp;
  if (command == "arm") return kArmHelp;
  if (command == "disarm") return kDisarmHelp;
  if (command == "show") return kShowHelp;
  if (command == "look") return kLookHelp;
  return kMainHelp;
}

bool knownCommand(std::string_view c) {
  return c == "pair" || c == "send" || c == "approve" || c == "arm" || c == "disarm" ||
         c == "show" || c == "look" || c == "help";
}

// Options may stand before or after the command; "--" ends them. Values come as the next
// argument or after "=".
std::optional<Args> parseArgs(int argc, char** argv, int& status) {
  Args a;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!optionsDone && arg == "--") {
      optionsDone = true;
      continue;
    }
    if (!optionsDone && arg.size() > 1 && arg[0] == '-') {
      std::string name = arg, value;
      bool hasValue = false;
      if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        hasValue = true;
      }
      auto takeValue = [&](std::optional<std::string>& dst) {
        if (!hasValue) {
          if (i + 1 >= argc) return false;
          value = argv[++i];
        }
        dst = value;
        return true;
      };
      if (name == "-h" || name == "--help") {
        a.help = true;
      } else if (name == "--version") {
        a.version = true;
      } else if (name == "--force") {
        a.force = true;
      } else if (name == "--for-window") {
        a.forWindow = true;
      } else if (name == "--credentials" || name == "--device-id" || name == "--host") {
        auto& dst = name == "--credentials" ? a.credentials
                    : name == "--device-id" ? a.deviceId
                                            : a.host;
        if (!takeValue(dst) || dst->empty()) {
          status = usageError(name + " needs a value", a.command);
          return std::nullopt;
        }
      } else {
        status = usageError("unknown option " + name, a.command);
        return std::nullopt;
      }
      continue;
    }
    if (a.command.empty()) {
      a.command = arg;
    } else {
      a.positional.push_back(std::move(arg));
    }
  }
  return a;
}

Result<std::string> credentialsPath(const Args& a) {
  if (a.credentials) return *a.credentials;
  return defaultCredentialsPath();
}

// ---- Talking to the daemon ----

// The reply is not authenticated: whoever answers on the daemon's address chooses its texts,
// so every one of them is shown with its control characters (an escape sequence would
// retitle or clear the terminal) and invisible format characters escaped.
void printReply(const phone::Reply& r, const ReplyOutcome& o) {
  out(escapeNonPrintable(o.words) + "\n");
  out(fmt::format("daemon: {} [status {}, stage {}, reason {}, request {}]\n",
                  escapeNonPrintable(r.msg), r.status, escapeNonPrintable(r.stage),
                  escapeNonPrintable(r.reason), r.reqId));
  if (!r.detail.empty()) out("why: " + escapeNonPrintable(r.detail) + "\n");
  if (!o.hint.empty()) out(escapeNonPrintable(o.hint) + "\n");
  std::fflush(stdout);
}

// Sends one message and returns the daemon's answer, or the exit status of a failure that
// has been reported already. With a daemon that seals its replies, a plain reply line is
// no answer of the daemon's: anyone on the way could have written it.
std::variant<phone::Reply, int> exchange(const phone::Credentials& cred, std::uint8_t type,
                                         ByteView payload) {
  auto msg = phone::buildMessage(cred, type, payload);
  if (!msg) return failure("could not build the message: " + msg.error().text());
  if (msg->frame.size() > kMaxFrameLen) {
    return failure(fmt::format("the message is {} bytes, more than a message can carry ({})",
                               msg->frame.size(), kMaxFrameLen));
  }
  const std::string addr = joinHostPort(cred.host, std::to_string(cred.port));
  auto reply = phone::exchange(cred.host, cred.port, *msg);
  if (!reply) {
    const std::string& e = reply.error().text();
    if (e.starts_with("reply not authentic")) {
      return failure(
          "the answer that came back is not the daemon's answer to this message (" + e + ")",
          "Someone on the way may have changed or replaced it. Whether the message "
          "took effect is unknown; the daemon's log says.");
    }
    if (e.starts_with("read reply")) {
      return failure("no reply from the daemon at " + addr + " (" + e + ")",
                     "Whether the message took effect is unknown; the daemon's log says. "
                     "Check before sending a secret again.");
    }
    if (e.starts_with("reply is not JSON") || e.starts_with("json:") ||
        e.starts_with("not a reply") || e.starts_with("reply record") ||
        e.starts_with("reply frame")) {
      return failure("the daemon's reply is not a reply line (" + e + ")");
    }
    return failure("could not reach the daemon at " + addr + " (" + e + ")",
                   "Is korvane running and listening there (listen_addr)? A firewall may be in "
                   "the way; `korvane-phone show` tells the stored address.");
  }
  if (cred.msgVersion == kOuterVersionV4 && !reply->sealed) {
    // Not shown: it is not known to be the daemon's.
    return failure("the answer that came back is not sealed, so nothing vouches for it",
                   "The daemon answers so only when it could not read or open the message: it "
                   "may be larger than max_payload_len, or the daemon no longer knows this "
                   "phone (pair again). Whether it took effect is unknown.");
  }
  return std::move(*reply);
}

int sendAndReport(const phone::Credentials& cred, std::uint8_t type, ByteView payload) {
  auto reply = exchange(cred, type, payload);
  if (const int* status = std::get_if<int>(&reply)) return *status;
  const auto& r = std::get<phone::Reply>(reply);
  const ReplyOutcome o = describeReply(r);
  printReply(r, o);
  return o.exitStatus;
}

Result<phone::Credentials> loadFor(const Args& a, std::string& path) {
  auto p = credentialsPath(a);
  if (!p) return fail(p.error());
  path = *p;
  return loadCredentials(path);
}

int credentialsFailure(const Error& e) {
  if (is(e, errNoCredentials)) {
    return failure(e.text(), "Pair this phone first: korvane-phone pair korvane-pair.png");
  }
  return failure(e.text());
}

// ---- Commands ----

int cmdSend(const Args& a) {
  if (!a.positional.empty()) {
    // The words are not echoed: they may well be the secret itself.
    return usageError(
        "send takes no arguments: the secret is read from standard input or typed at a hidden "
        "prompt, never given on the command line",
        "send");
  }
  std::string path;
  auto cred = loadFor(a, path);
  if (!cred) return credentialsFailure(cred.error());
  auto secret = readSecret(kMaxSecretLen, kPrompt);
  if (!secret) return failure(secret.error().text());
  if (secret->empty()) {
    err("korvane-phone: nothing to send: the secret is empty\n");
    return kExitUsage;
  }
  const int status = sendAndReport(*cred, kMsgInject, secret->view());
  secret->wipe();
  return status;
}

// The focused window as the daemon would judge it: "firefox, titled \"Bank\"".
std::string windowWords(const LookResult& look) {
  std::string w = look.app.empty() ? std::string("an application without a name")
                                    : escapeNonPrintable(look.app);
  if (!look.title.empty()) w += ", titled " + quote(look.title);
  return w;
}

// Asks the daemon which window has the focus. The look, or the exit status of a failure
// that has been reported already.
std::variant<LookResult, int> lookAt(const phone::Credentials& cred) {
  if (cred.msgVersion != kOuterVersionV4) {
    return failure("the daemon this phone paired with does not show the focused window",
                   "Pair again with a daemon that does (its pairing code says pv=4): "
                   "korvane-phone pair --force korvane-pair.png");
  }
  auto reply = exchange(cred, kMsgLook, {});
  if (const int* status = std::get_if<int>(&reply)) return *status;
  const auto& r = std::get<phone::Reply>(reply);
  if (r.status != kStatusDone || r.stage != kStageLook || !r.look) {
    const ReplyOutcome o = describeReply(r);
    printReply(r, o);
    return o.exitStatus;
  }
  if (!r.look->known) {
    return failure("the daemon cannot tell which window has the focus" +
                   (r.detail.empty() ? std::string() : " (" + r.detail + ")"));
  }
  return *r.look;
}

// The credentials and the daemon's look, for a command that takes no arguments; or the
// exit status of a failure that has been reported already.
struct Looked {
  phone::Credentials cred;
  LookResult look;
};
std::variant<Looked, int> credentialsAndLook(const Args& a) {
  if (!a.positional.empty()) return usageError(a.command + " takes no arguments", a.command);
  std::string path;
  auto cred = loadFor(a, path);
  if (!cred) return credentialsFailure(cred.error());
  auto look = lookAt(*cred);
  if (const int* status = std::get_if<int>(&look)) return *status;
  return Looked{std::move(*cred), std::get<LookResult>(look)};
}

int cmdLook(const Args& a) {
  auto looked = credentialsAndLook(a);
  if (const int* status = std::get_if<int>(&looked)) return *status;
  const LookResult& l = std::get<Looked>(looked).look;
  out("focused window: " + windowWords(l) + "\n");
  if (l.window.empty()) {
    out("This desktop gives its windows no lasting identity: an approval cannot be bound to "
        "this window.\n");
  } else {
    out("window token: " + escapeNonPrintable(l.window) + "\n");
  }
  return kExitDone;
}

// approve --for-window: looks at the focused window, shows it, and approves a secret for
// that window only; the daemon then refuses to type the secret anywhere else.
int cmdApproveForWindow(const Args& a) {
  auto looked = credentialsAndLook(a);
  if (const int* status = std::get_if<int>(&looked)) return *status;
  const phone::Credentials& cred = std::get<Looked>(looked).cred;
  const LookResult& l = std::get<Looked>(looked).look;
  if (l.window.empty()) {
    return failure("the focused window (" + windowWords(l) +
                       ") has no identity on this desktop that an approval could name",
                   "Approve without --for-window.");
  }
  out("approving for: " + windowWords(l) + "\n");
  std::fflush(stdout);
  const std::string payload = approvePayloadForWindow(l.window);
  auto reply = exchange(cred, kMsgApprove, asBytes(payload));
  if (const int* status = std::get_if<int>(&reply)) return *status;
  const auto& r = std::get<phone::Reply>(reply);
  ReplyOutcome o = describeReply(r);
  if (o.exitStatus == kExitDone) o.words = "approved for that window only";
  printReply(r, o);
  return o.exitStatus;
}

int cmdControl(const Args& a, std::uint8_t type) {
  std::string payload;
  if (type == kMsgArm) {
    if (a.positional.size() > 1) return usageError("arm takes at most one argument (MS)", "arm");
    if (a.positional.size() == 1) {
      const std::string& s = a.positional[0];
      std::int64_t ms = 0;
      const auto r = std::from_chars(s.data(), s.data() + s.size(), ms);
      if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || ms <= 0 ||
          s[0] == '+' || s[0] == '-') {
        return usageError("MS must be a whole number of milliseconds above 0", "arm");
      }
      payload = fmt::format(R"({{"ms":{}}})", ms);
    }
  } else if (!a.positional.empty()) {
    return usageError(a.command + " takes no arguments", a.command);
  }
  std::string path;
  auto cred = loadFor(a, path);
  if (!cred) return credentialsFailure(cred.error());
  return sendAndReport(*cred, type, asBytes(payload));
}

int cmdShow(const Args& a) {
  if (!a.positional.empty()) return usageError("show takes no arguments", "show");
  std::string path;
  auto cred = loadFor(a, path);
  if (!cred) return credentialsFailure(cred.error());
  out(
      fmt::format("device id:              {}\n"
                  "daemon:                 {}\n"
                  "daemon key fingerprint: {}\n"
                  "message version:        {}{}\n"
                  "credentials:            {}\n",
                  escapeNonPrintable(cred->deviceId),
                  escapeNonPrintable(joinHostPort(cred->host, std::to_string(cred->port))),
                  fp16Hex(cred->serverPub), cred->msgVersion,
                  cred->msgVersion == kOuterVersionV4 ? " (replies sealed)" : "", path));
  return kExitDone;
}

// The pairing link from CODE; it holds the token, so the caller wipes it.
Result<std::string> pairingLink(const std::string& code) {
  if (code == "-") {
    // Read straight from the descriptor: no stdio buffer keeps a copy of the token.
    std::string line(64 * 1024 + 1, '\0');
    std::size_t got = 0;
    while (got < line.size()) {
      const ssize_t n = ::read(STDIN_FILENO, line.data() + got, line.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == line.size()) {
      wipeString(line);
      return fail(Error("standard input is too long for a pairing link"));
    }
    line.resize(got);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
      line.pop_back();
    }
    return line;
  }
  if (code.size() >= kPairUriPrefix.size() &&
      std::equal(kPairUriPrefix.begin(), kPairUriPrefix.end(), code.begin(),
                 [](char x, char y) { return x == std::tolower(static_cast<unsigned char>(y)); })) {
    return code;
  }
  struct stat st {};
  if (::stat(code.c_str(), &st) != 0) {
    return fail(errorf("{}: no such file, and not a korvane://pair link", code));
  }
  if (!looksLikePng(code)) {
    return fail(
        errorf("{} is not a PNG image; give the korvane-pair.png file or the "
               "korvane://pair link it holds",
               code));
  }
  return scanQrPng(code);
}

std::string pairHint(const Error& e, const phone::PairUri& uri) {
  const std::string& t = e.text();
  if (t.starts_with("connect")) {
    return "Is korvane running, and can this machine reach that address? --host HOST "
           "connects elsewhere.";
  }
  if (t.starts_with("read server_key")) {
    return fmt::format(
        "The daemon closed the connection without answering: the pairing code was used "
        "already, has expired (it was valid until {}), or this address tried too often. "
        "Restart korvane while no phone is paired to get a new code.",
        formatLocal(WallClock::time_point(std::chrono::seconds(uri.exp)), "%Y-%m-%d %H:%M:%S"));
  }
  if (t.find("fingerprint") != std::string::npos) {
    return "The key that answered is not the one the pairing code vouches for: this is not "
           "the daemon that showed the code. Nothing of this phone was sent.";
  }
  return "";
}

int cmdPair(const Args& a) {
  if (a.positional.size() != 1) {
    return usageError(
        "pair needs one CODE: the korvane-pair.png file, the korvane://pair link, "
        "or - for standard input",
        "pair");
  }
  if (a.deviceId && a.deviceId->size() > 255) {
    return usageError("--device-id must be at most 255 bytes", "pair");
  }
  auto path = credentialsPath(a);
  if (!path) return failure(path.error().text());
  struct stat st {};
  if (!a.force && ::lstat(path->c_str(), &st) == 0) {
    return failure("this phone is paired already (credentials in " + *path + ")",
                   "Pair again with --force to replace them, or give another --credentials FILE.");
  }

  auto link = pairingLink(a.positional[0]);
  if (!link) return failure(link.error().text());
  auto uri = phone::parsePairUri(*link);
  wipeString(*link);
  if (!uri) return failure(uri.error().text());
  if (a.host) uri->host = *a.host;

  phone::PairOptions opts;
  if (a.deviceId) opts.deviceId = *a.deviceId;
  const std::string addr = joinHostPort(uri->host, std::to_string(uri->port));
  auto cred = phone::pairWithDaemon(*uri, opts);
  if (!cred) {
    return failure(
        "pairing with the daemon at " + addr + " did not complete: " + cred.error().text(),
        pairHint(cred.error(), *uri));
  }
  // The phone's own folder is narrowed to owner-only; a folder the user named is theirs.
  if (auto s = saveCredentials(*path, *cred, !a.credentials); !s) {
    return failure("paired as " + cred->deviceId +
                       ", but the credentials could not be saved: " + s.error().text(),
                   "The daemon has stored this device; pair again (the daemon needs a restart "
                   "with no phone paired for a new code).");
  }
  out(
      fmt::format("paired as {} with the daemon at {}\n"
                  "daemon key fingerprint {} (matches the pairing code)\n"
                  "credentials saved in {}\n",
                  escapeNonPrintable(cred->deviceId), escapeNonPrintable(addr), uri->fp, *path));
  return kExitDone;
}

int run(int argc, char** argv) {
  int status = kExitUsage;
  auto args = parseArgs(argc, argv, status);
  if (!args) return status;
  if (args->version) {
    out("korvane-phone " KORVANE_VERSION "\n");
    return kExitDone;
  }
  if (args->command == "help") {
    if (args->positional.size() > 1) return usageError("help takes one COMMAND at most", "");
    // Both arms as views: with "" on one side the result would be a temporary string copy,
    // gone before the view is read.
    const std::string_view topic =
        args->positional.empty() ? std::string_view() : std::string_view(args->positional[0]);
    if (!topic.empty() && !knownCommand(topic)) return usageError("unknown command", "");
    out(helpFor(topic));
    out(kExitStatusHelp);
    return kExitDone;
  }
  if (args->help) {
    if (!args->command.empty() && !knownCommand(args->command)) {
      return usageError("unknown command", "");
    }
    out(helpFor(args->command));
    out(kExitStatusHelp);
    return kExitDone;
  }
  if (args->command.empty()) {
    err(kMainHelp);
    err(kExitStatusHelp);
    return kExitUsage;
  }
  if ((args->deviceId || args->host || args->force) && args->command != "pair") {
    return usageError("--device-id, --host and --force belong to pair", args->command);
  }
  if (args->forWindow && args->command != "approve") {
    return usageError("--for-window belongs to approve", args->command);
  }
  const std::string& c = args->command;
  if (c == "pair") return cmdPair(*args);
  if (c == "send") return cmdSend(*args);
  if (c == "approve")
    return args->forWindow ? cmdApproveForWindow(*args) : cmdControl(*args, kMsgApprove);
  if (c == "arm") return cmdControl(*args, kMsgArm);
  if (c == "disarm") return cmdControl(*args, kMsgDisarm);
  if (c == "show") return cmdShow(*args);
  if (c == "look") return cmdLook(*args);
  // An unknown word is not echoed: it may be a secret typed in the wrong place.
  return usageError("unknown command", "");
}

}  // namespace
}  // namespace korvane::phonecli

int main(int argc, char** argv) { return korvane::phonecli::run(argc, argv); }
