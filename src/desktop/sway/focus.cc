#include "desktop/sway/focus.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/json.h"
#include "util/process.h"

namespace korvane::sway {

const Error errNoWindowFocused = Error::sentinel("no window has the keyboard focus");

namespace {

constexpr char kPrefix[] = "sway focused window";
constexpr char kMagic[] = "i3-ipc";
constexpr std::size_t kMagicSize = 6;
constexpr std::size_t kHeaderSize = kMagicSize + 8;

int millisLeft(const TimePoint& deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.mono - now().mono).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 60'000));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events`; false when the deadline passed first.
bool waitReady(int fd, short events, const TimePoint& deadline) {
  for (;;) {
    pollfd pfd{fd, events, 0};
    const int ms = millisLeft(deadline);
    if (ms <= 0) return false;
    const int r = ::poll(&pfd, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // the read or write that follows reports the error
  }
}

// A connected, non-blocking socket to `path`, or the reason there is none.
Result<int> connectTo(const std::string& path, const TimePoint& deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(Error("socket path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error(errnoText(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno == EAGAIN || errno == EINPROGRESS) {
    // sway's listen queue is full: wait for it to take us.
    if (waitReady(fd, POLLOUT, deadline)) {
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr == 0) return fd;
      ::close(fd);
      return fail(Error(errnoText(soErr)));
    }
    ::close(fd);
    return fail(Error("no answer before the deadline"));
  }
  const int err = errno;
  ::close(fd);
  return fail(Error(errnoText(err)));
}

// sway-ipc.<uid>.<pid>.sock files in `dir`, newest first (a crashed sway leaves its socket
// behind).
std::vector<std::string> ipcSocketsIn(const std::string& dir) {
  std::vector<std::pair<std::int64_t, std::string>> found;
  const std::string prefix = "sway-ipc." + std::to_string(::getuid()) + ".";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with("sway-ipc.") || !name.ends_with(".sock")) continue;
      const std::string path = dir + "/" + std::string(name);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      // Our own user's sockets first; root reaches the sockets of a session it serves too.
      const std::int64_t mine = name.starts_with(prefix) ? 1 : 0;
      found.emplace_back(mine << 62 | static_cast<std::int64_t>(st.st_mtime), path);
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<std::string> out;
  for (auto& [when, path] : found) out.push_back(std::move(path));
  return out;
}

Status writeAll(int fd, std::string_view data, const TimePoint& deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(errorf("sway ipc: {}", errnoText(errno)));
    if (!waitReady(fd, POLLOUT, deadline)) {
      return fail(Error("sway ipc: no reply before the deadline"));
    }
  }
  return {};
}

Status readFull(int fd, char* buf, std::size_t size, const TimePoint& deadline) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, buf + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return fail(Error("sway ipc: connection closed before the reply was complete"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(errorf("sway ipc: {}", errnoText(errno)));
    if (!waitReady(fd, POLLIN, deadline)) {
      return fail(Error("sway ipc: no reply before the deadline"));
    }
  }
  return {};
}

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint32_t getU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string stringField(const Json& node, std::string_view key) {
  const Json* v = jsonFind(node, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::int64_t> intField(const Json& node, std::string_view key) {
  const Json* v = jsonFind(node, key);
  std::int64_t out = 0;
  if (v == nullptr || !jsonInt64Value(*v, key, out, false)) return std::nullopt;
  return out;
}

bool hasChildren(const Json& node) {
  for (const char* key : {"nodes", "floating_nodes"}) {
    const Json* kids = jsonFind(node, key);
    if (kids != nullptr && kids->is_array() && !kids->empty()) return true;
  }
  return false;
}

}  // namespace

Result<std::string> ipcSocketPath(const TimePoint& deadline) {
  if (const auto sock = envOrEmpty("SWAYSOCK"); !sock.empty()) return std::string(sock);
  const std::string runtime(envOrEmpty("XDG_RUNTIME_DIR"));
  if (runtime.empty()) {
    return fail(Error("sway ipc: SWAYSOCK is not set and XDG_RUNTIME_DIR is not set"));
  }
  for (const auto& path : ipcSocketsIn(runtime)) {
    if (auto fd = connectTo(path, deadline)) {
      ::close(*fd);
      return path;
    }
  }
  return fail(Error("sway ipc: SWAYSOCK is not set and no sway listens in XDG_RUNTIME_DIR"));
}

Result<std::string> ipcRequest(std::uint32_t type, std::string_view payload,
                               const TimePoint& deadline) {
  auto path = ipcSocketPath(deadline);
  if (!path) return fail(path.error());
  auto connected = connectTo(*path, deadline);
  if (!connected) {
    return fail(wrapf(connected.error(), "sway ipc: cannot connect to \"{}\"", *path));
  }
  const Fd fd(*connected);
  std::string message(kMagic, kMagicSize);
  putU32(message, static_cast<std::uint32_t>(payload.size()));
  putU32(message, type);
  message.append(payload);
  if (auto st = writeAll(fd.get(), message, deadline); !st) return fail(st.error());

  char header[kHeaderSize];
  if (auto st = readFull(fd.get(), header, sizeof header, deadline); !st) return fail(st.error());
  if (std::memcmp(header, kMagic, kMagicSize) != 0) {
    return fail(Error("sway ipc: the reply does not start with the i3-ipc magic"));
  }
  const std::uint32_t size = getU32(header + kMagicSize);
  const std::uint32_t replyType = getU32(header + kMagicSize + 4);
  if (replyType != type) {
    return fail(errorf("sway ipc: reply of type {} to a message of type {}", replyType, type));
  }
  if (size > kMaxReply) return fail(errorf("sway ipc: reply of {} bytes is too large", size));
  std::string reply(size, '\0');
  if (auto st = readFull(fd.get(), reply.data(), size, deadline); !st) return fail(st.error());
  return reply;
}

Result<FocusedWindow> focusedWindowFromTree(std::string_view treeJson) {
  auto tree = parseJson(treeJson);
  if (!tree) return fail(wrapf(tree.error(), "{}: tree", kPrefix));
  // Depth-first without recursion: the focused node is the one whose "focused" is true.
  std::vector<const Json*> stack{&*tree};
  const Json* focused = nullptr;
  while (!stack.empty() && focused == nullptr) {
    const Json* node = stack.back();
    stack.pop_back();
    if (!node->is_object()) continue;
    if (const Json* f = jsonFind(*node, "focused");
        f != nullptr && f->is_boolean() && f->get<bool>()) {
      focused = node;
      break;
    }
    for (const char* key : {"nodes", "floating_nodes"}) {
      if (const Json* kids = jsonFind(*node, key); kids != nullptr && kids->is_array()) {
        for (const auto& k : *kids) stack.push_back(&k);
      }
    }
  }
  const std::string type = focused != nullptr ? stringField(*focused, "type") : "";
  if (type != "con" && type != "floating_con") {
    return fail(wrapf(errNoWindowFocused, "{}", kPrefix));
  }
  if (hasChildren(*focused)) {
    return fail(
        errorw(errNoWindowFocused, "{}: the focused container holds several windows", kPrefix));
  }
  FocusedWindow out;
  const auto id = intField(*focused, "id");
  if (!id) return fail(errorf("{}: the focused window has no id", kPrefix));
  out.id = *id;
  out.shell = stringField(*focused, "shell");
  out.appId = stringField(*focused, "app_id");
  if (const Json* props = jsonFind(*focused, "window_properties");
      out.appId.empty() && props != nullptr && props->is_object()) {
    out.appId = stringField(*props, "class");
  }
  out.pid = intField(*focused, "pid");
  out.title = stringField(*focused, "name");
  return out;
}

Result<FocusedWindow> readFocusedWindow(const TimePoint& deadline) {
  const TimePoint until =
      deadline.isZero ? now().addMillis(10'000) : deadline;  // never wait without end
  auto tree = ipcRequest(kGetTree, "", until);
  if (!tree) return fail(wrapf(tree.error(), "sway focused window"));
  return focusedWindowFromTree(*tree);
}

Result<bool> stillFocused(const FocusedWindow& expected, const TimePoint& deadline) {
  auto focused = readFocusedWindow(deadline);
  if (!focused) {
    if (is(focused.error(), errNoWindowFocused)) return false;
    return fail(focused.error());
  }
  return focused->sameWindow(expected);
}

}  // namespace korvane::sway
