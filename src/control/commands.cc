#include "control/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "control/control_protocol.h"
#include "pairing/pair_qr.h"
#include "pairing/pair_qr_text.h"
#include "store/devices_edit.h"
#include "store/folder_lock.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json.h"
#include "util/net.h"
#include "util/quote.h"

namespace korvane {

namespace {

constexpr std::chrono::seconds kAnswerWait{30};

void out(std::string_view s) { (void)writeAll(STDOUT_FILENO, std::string(s) + "\n"); }
void err(std::string_view s) { (void)writeAll(STDERR_FILENO, "korvane: " + std::string(s) + "\n"); }

int usage(std::string_view why) {
  err(why);
  (void)writeAll(STDERR_FILENO, "Run korvane --help for the commands.\n");
  return kExitUsage;
}

// Printable text as it is, anything else quoted: ids are chosen by phones.
std::string shown(std::string_view s) {
  std::string q = quote(s);
  return q.size() == s.size() + 2 ? std::string(s) : q;
}

std::string localTime(std::int64_t unixSeconds) {
  TimePoint t;
  t.wall = WallClock::time_point(std::chrono::seconds(unixSeconds));
  t.isZero = false;
  return t.rfc3339();
}

// Interrupting `pair` (Ctrl-C) is seen by its wait through this pipe.
int gInterruptPipe[2] = {-1, -1};

void onInterrupt(int) {
  const char b = 1;
  (void)!::write(gInterruptPipe[1], &b, 1);
}

class Client {
 public:
  // Connected, or why not; `notRunning` tells "nobody listens" from other failures.
  static std::optional<Client> connect(const std::string& path, bool& notRunning,
                                       std::string& why) {
    notRunning = false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
      why = "control socket " + path + ": path too long";
      return std::nullopt;
    }
    std::memcpy(a.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = "socket: " + errnoText(errno);
      return std::nullopt;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      const int e = errno;
      ::close(fd);
      notRunning = e == ENOENT || e == ECONNREFUSED;
      why = "control socket " + path + ": " + errnoText(e);
      return std::nullopt;
    }
    return Client(fd);
  }

  bool send(const Json& req) {
    conn_->setWriteDeadline(std::chrono::steady_clock::now() + kControlWriteTimeout);
    return conn_->writeAll(asBytes(jsonCompact(req) + "\n")).has_value();
  }

  // The next answer line, waiting at most until `until` (none: without end) or until the
  // person interrupts (then nullopt with `interrupted`).
  Result<Json> next(std::optional<std::chrono::steady_clock::time_point> until,
                    bool* interrupted = nullptr) {
    if (reader_->buffered() == 0 && interrupted != nullptr) {
      for (;;) {
        int timeoutMs = -1;
        if (until) {
          timeoutMs = static_cast<int>(
              std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            *until - std::chrono::steady_clock::now())
                                            .count()));
        }
        pollfd p[2] = {{conn_->fd(), POLLIN, 0}, {gInterruptPipe[0], POLLIN, 0}};
        const int rc = ::poll(p, gInterruptPipe[0] >= 0 ? 2 : 1, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc > 0 && (p[1].revents & POLLIN) != 0) {
          *interrupted = true;
          return fail(Error("interrupted"));
        }
        break;
      }
    }
    conn_->setReadDeadline(until ? Deadline(*until) : Deadline());
    auto line = reader_->readUntil('\n', kControlMaxReplyLine, Error("answer too long"));
    if (!line) return fail(line.error());
    auto j = parseJson(*line);
    wipeString(*line);
    if (!j || !j->is_object()) return fail(Error("the daemon's answer is not JSON"));
    return std::move(*j);
  }

 private:
  explicit Client(int fd)
      : conn_(std::make_shared<Conn>(fd)), reader_(std::make_shared<BufReader>(*conn_, 8192)) {}
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<BufReader> reader_;
};

std::string str(const Json& j, std::string_view key) {
  std::string s;
  (void)jsonGetString(j, key, s);
  return s;
}
std::int64_t num(const Json& j, std::string_view key) {
  std::int64_t n = 0;
  (void)jsonGetInt64(j, key, n);
  return n;
}
bool okOf(const Json& j) {
  const Json* v = jsonFind(j, "ok");
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Json request(const CommandSettings& s, std::string_view cmd) {
  return Json{{"cmd", cmd}, {"folder", devicesFolder(s.devicesFile)}};
}

// One request, one answer. Returns the answer, or the exit status already reported.
struct Exchange {
  std::optional<Json> answer;
  int status = kExitOk;
  bool notRunning = false;
};

Exchange ask(const CommandSettings& s, const Json& req, bool reportNotRunning = true) {
  Exchange x;
  std::string why;
  auto c = Client::connect(s.controlSocket, x.notRunning, why);
  if (!c) {
    if (x.notRunning) {
      if (reportNotRunning) {
        out("daemon: not running (nothing answers at " + s.controlSocket + ")");
      }
      x.status = kExitNotRunning;
    } else {
      err(why);
      x.status = kExitFailed;
    }
    return x;
  }
  // A daemon that refuses this caller answers before it reads the request and may have
  // closed already, so a request it did not take still has its answer to read.
  const bool sent = c->send(req);
  auto a = c->next(std::chrono::steady_clock::now() + kAnswerWait);
  if (!a) {
    err(sent ? "no answer from the daemon: " + a.error().text()
             : "the daemon did not take the request");
    x.status = kExitFailed;
    return x;
  }
  if (!okOf(*a)) {
    err(str(*a, "error"));
    x.status = kExitFailed;
    return x;
  }
  x.answer = std::move(*a);
  return x;
}

int status(const CommandSettings& s) {
  auto x = ask(s, request(s, "status"));
  if (!x.answer) {
    if (x.notRunning) out("folder: " + devicesFolder(s.devicesFile));
    return x.status;
  }
  const Json& a = *x.answer;
  out(fmt::format("daemon: running (pid {}) since {}", num(a, "pid"),
                  localTime(num(a, "since_unix"))));
  out("folder: " + str(a, "folder"));
  out("listen: " + str(a, "listen"));
  out("typing: " + str(a, "typing"));
  out("focus: " + str(a, "focus"));
  out(fmt::format("phones paired: {}", num(a, "devices")));
  const std::int64_t until = num(a, "pairing_until_unix");
  out(until > 0 ? "pairing code: open until " + localTime(until) : "pairing code: none");
  const std::int64_t armed = num(a, "armed_ms");
  out(armed > 0 ? fmt::format("arm window: open for {} s", (armed + 999) / 1000)
                : "arm window: closed");
  return kExitOk;
}

void printDevices(const std::vector<PairedDeviceInfo>& list) {
  if (list.empty()) {
    out("no phones paired");
    return;
  }
  for (const PairedDeviceInfo& d : list) {
    out(fmt::format("{}\t{}\t{}", shown(d.id), d.name.empty() ? "-" : shown(d.name),
                    d.pairedAt > 0 ? "paired " + localTime(d.pairedAt) : "paired (unknown)"));
  }
}

int devices(const CommandSettings& s) {
  auto x = ask(s, request(s, "devices"), /*reportNotRunning=*/false);
  if (x.answer) {
    std::vector<PairedDeviceInfo> list;
    if (const Json* v = jsonFind(*x.answer, "devices"); v != nullptr && v->is_array()) {
      for (const Json& d : *v) list.push_back({str(d, "id"), str(d, "name"), num(d, "paired_at")});
    }
    printDevices(list);
    return kExitOk;
  }
  if (!x.notRunning) return x.status;
  // Stopped: the file says it all (reading needs no lock: it is only ever replaced whole).
  auto list = listDevicesFile(s.devicesFile, s.requireSealedDeviceStore);
  if (!list) {
    err(list.error().text());
    return kExitFailed;
  }
  printDevices(*list);
  return kExitOk;
}

// rename and revoke with the daemon stopped: the folder lock keeps a starting daemon (and
// another command) out while the file is rewritten.
int editStopped(const CommandSettings& s, const std::function<Result<std::string>()>& edit) {
  const std::string dir = dirName(s.devicesFile);
  auto lock = FolderLock::acquire(dir, false);
  if (!lock) {
    if (is(lock.error(), errFolderLocked)) {
      err(lock.error().text() + ", but nothing answers at its control socket " + s.controlSocket +
          "; try again once it has started or stopped");
    } else {
      err(lock.error().text());
    }
    return kExitFailed;
  }
  auto done = edit();
  if (!done) {
    err(is(done.error(), errNoSuchDevice) ? "no paired device with that id" : done.error().text());
    return kExitFailed;
  }
  out(*done);
  out("daemon: not running (the devices file was changed; it applies at the next start)");
  return kExitOk;
}

int rename(const CommandSettings& s, const std::string& id, const std::string& name) {
  if (auto st = checkDeviceName(name); !st) return usage(st.error().text());
  Json req = request(s, "rename");
  req["id"] = id;
  req["name"] = name;
  const std::string done = "renamed " + shown(id) + " to " + shown(name);
  auto x = ask(s, req, false);
  if (x.answer) {
    out(done);
    return kExitOk;
  }
  if (!x.notRunning) return x.status;
  return editStopped(s, [&]() -> Result<std::string> {
    if (auto st = renameDeviceInFile(s.devicesFile, s.requireSealedDeviceStore, id, name); !st) {
      return fail(st.error());
    }
    return done;
  });
}

int revoke(const CommandSettings& s, const std::string& id) {
  Json req = request(s, "revoke");
  req["id"] = id;
  auto x = ask(s, req, false);
  if (x.answer) {
    const std::string name = str(*x.answer, "name");
    out("revoked " + shown(id) + (name.empty() ? "" : " (" + shown(name) + ")"));
    return kExitOk;
  }
  if (!x.notRunning) return x.status;
  return editStopped(s, [&]() -> Result<std::string> {
    auto r = revokeDeviceInFile(s.devicesFile, s.requireSealedDeviceStore, id);
    if (!r) return fail(r.error());
    return "revoked " + shown(id) + (r->name.empty() ? "" : " (" + shown(r->name) + ")");
  });
}

int arm(const CommandSettings& s, const std::vector<std::string>& args) {
  Json req = request(s, "arm");
  if (args.size() > 2) return usage("arm takes at most one number of seconds");
  if (args.size() == 2) {
    std::int64_t seconds = 0;
    const std::string& t = args[1];
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
    if (ec != std::errc() || p != t.data() + t.size() || seconds < 1 ||
        seconds > kDesktopArmMaxSeconds) {
      return usage(fmt::format("arm: SECONDS must be a whole number from 1 to {}, got {}",
                               kDesktopArmMaxSeconds, quote(t)));
    }
    req["seconds"] = seconds;
  }
  auto x = ask(s, req);
  if (!x.answer) return x.status;
  const std::int64_t ms = num(*x.answer, "armed_ms");
  out(ms % 1000 == 0 ? fmt::format("armed for {} s", ms / 1000)
                     : fmt::format("armed for {} ms", ms));
  return kExitOk;
}

int disarm(const CommandSettings& s) {
  auto x = ask(s, request(s, "disarm"));
  if (!x.answer) return x.status;
  out("disarmed");
  return kExitOk;
}

int pair(const CommandSettings& s, const std::vector<std::string>& args) {
  std::string name;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--name" && i + 1 < args.size()) {
      name = args[++i];
    } else if (args[i].starts_with("--name=")) {
      name = args[i].substr(7);
    } else {
      return usage("pair takes only --name NAME, got " + quote(args[i]));
    }
  }
  if (!name.empty() || std::find(args.begin(), args.end(), "--name") != args.end()) {
    if (auto st = checkDeviceName(name); !st) return usage(st.error().text());
  }
  bool notRunning = false;
  std::string why;
  auto c = Client::connect(s.controlSocket, notRunning, why);
  if (!c) {
    if (notRunning) {
      out("daemon: not running (nothing answers at " + s.controlSocket + ")");
      return kExitNotRunning;
    }
    err(why);
    return kExitFailed;
  }
  // Ctrl-C ends the wait here; closing the connection withdraws the code.
  if (::pipe2(gInterruptPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  Json req = request(s, "pair");
  if (!name.empty()) req["name"] = name;
  const bool sent = c->send(req);  // a refusal can be read even when this failed, as above
  auto code = c->next(std::chrono::steady_clock::now() + kAnswerWait);
  if (!code) {
    err(sent ? "no answer from the daemon: " + code.error().text()
             : "the daemon did not take the request");
    return kExitFailed;
  }
  if (str(*code, "event") != "code") {
    err(okOf(*code) ? "the daemon answered without a code" : str(*code, "error"));
    return kExitFailed;
  }
  std::string link = str(*code, "link");
  const std::int64_t expires = num(*code, "expires_unix");
  out("pairing code valid until " + localTime(expires) +
      (name.empty() ? "" : " for " + shown(name)) + "; on the phone, scan it or open this link:");
  out(link);
  const std::string png = absPath(std::string(kPairQrFileName));
  const bool tty = ::isatty(STDOUT_FILENO) == 1;
  auto image = renderPairQrPng(link);
  if (image && writeFile0600(png, *image)) {
    out("QR image: " + png);
    // Where the code is not drawn here, a viewer shows it, as at start-up.
    if (!tty) (void)openDefault(png);
  } else {
    err("cannot write " + png + ": " + (image ? "write failed" : image.error().text()));
  }
  if (image) wipeString(*image);
  if (tty) {
    if (auto text = renderPairQrText(link)) {
      (void)writeAll(STDOUT_FILENO, *text);
      wipeString(*text);
    }
  }
  wipeString(link);
  out("waiting for a phone to pair (Ctrl-C withdraws the code)");

  bool interrupted = false;
  // The daemon answers by the code's expiry; a minute more covers a phone mid-pairing.
  auto last = c->next(std::chrono::steady_clock::now() +
                          std::chrono::seconds(std::max<std::int64_t>(0, expires - unixNow()) + 60),
                      &interrupted);
  ::unlink(png.c_str());  // the code in it is spent, expired or withdrawn
  if (interrupted) {
    out("pairing code withdrawn");
    return kExitFailed;
  }
  if (!last) {
    err("no answer from the daemon: " + last.error().text());
    return kExitFailed;
  }
  if (!okOf(*last)) {
    err(str(*last, "error"));
    return kExitFailed;
  }
  const std::string id = str(*last, "device_id");
  const std::string named = str(*last, "name");
  out("paired: " + shown(id) + (named.empty() || named == id ? "" : " (" + shown(named) + ")"));
  return kExitOk;
}

}  // namespace

bool isControlWord(std::string_view w) {
  return w == "status" || w == "pair" || w == "devices" || w == "rename" || w == "revoke" ||
         w == "arm" || w == "disarm";
}

int runControlWord(const std::vector<std::string>& args, const CommandSettings& s) {
  const std::string& w = args.at(0);
  const auto takes = [&](std::size_t n) { return args.size() == n + 1; };
  if (w == "status") return takes(0) ? status(s) : usage("status takes no arguments");
  if (w == "devices") return takes(0) ? devices(s) : usage("devices takes no arguments");
  if (w == "disarm") return takes(0) ? disarm(s) : usage("disarm takes no arguments");
  if (w == "rename")
    return takes(2) ? rename(s, args[1], args[2]) : usage("usage: korvane rename ID NAME");
  if (w == "revoke") return takes(1) ? revoke(s, args[1]) : usage("usage: korvane revoke ID");
  if (w == "arm") return arm(s, args);
  if (w == "pair") return pair(s, args);
  return usage("unknown command " + quote(w));
}

std::string commandHelp() {
  return R"(Usage: korvane [COMMAND [ARGUMENTS]]

Without a command, korvane runs the daemon in the working folder, with the configuration
there (server_config.yaml, .yml or .json). The commands are run in that same folder: they
read the same configuration to find the daemon's control socket and devices file.

Commands:
  status               whether the daemon runs (and since when), where it listens, how it
                       types and learns the focus, phones paired, pairing code, arm window
  pair [--name NAME]   issue a new pairing code (10 minutes, one phone), whatever is paired:
                       prints the link, writes korvane-pair.png, draws the QR code on a
                       terminal, and waits until a phone pairs or the code expires;
                       Ctrl-C withdraws the code
  devices              one line per paired phone: id, name, when it was paired
  rename ID NAME       give a paired phone a name (also with the daemon stopped)
  revoke ID            unpair a phone: its next message is refused (also with the daemon
                       stopped)
  arm [SECONDS]        open the arm window from the desktop (arm_from: desktop or either),
                       for SECONDS (1 to 3600) or arm_duration_ms
  disarm               close the arm window
  migrate-devices-store
                       seal a plaintext devices file under the keyring's key
  --help, --version

Exit status: 0 done, 1 refused or failed, 3 the daemon is not running, 64 usage error.
See korvane(1).
)";
}

}  // namespace korvane
