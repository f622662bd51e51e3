#include "util/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace korvane {

namespace {

Error sysError(const char* op, const std::string& path, int err) {
  Error e = errorf("{} {}: {}", op, path, errnoText(err));
  return err == ENOENT ? e.withIdentityOf(errNotExist) : e;
}

}  // namespace

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(errnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(sysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  const std::string clean = cleanPath(path);
  if (clean == "." || clean == "/") return {};
  struct stat st{};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errorf("mkdir {}: not a directory", clean));
  }
  const std::string parent = dirName(clean);
  if (parent != clean) {
    if (auto st2 = mkdirAll(parent, mode); !st2) return st2;
  }
  if (::mkdir(clean.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(sysError("mkdir", clean, errno));
  }
  return {};
}

namespace {

// Fills an open file with `data` at exactly mode 0600 and flushes it to disk; closes `fd`
// either way. `path` names the file in errors.
Status fillFile0600(int fd, const std::string& path, std::string_view data) {
  // An existing file keeps its old bits through open(); owner-only is what we promise.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sysError("chmod", path, err));
  }
  if (auto st = writeAll(fd, data); !st) {
    ::close(fd);
    return fail(errorf("write {}: {}", path, st.error()));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(sysError("sync", path, err));
  }
  if (::close(fd) != 0) return fail(sysError("close", path, errno));
  return {};
}

constexpr int kTempNameTries = 16;

}  // namespace

Status writeFile0600(const std::string& path, std::string_view data) {
  // O_NOFOLLOW: a symbolic link planted at the name is refused, never written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", path, errno));
  return fillFile0600(fd, path, data);
}

std::string tempNameFor(const std::string& path) {
  std::uint8_t raw[8] = {};
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // unreachable on the kernels we run on; the clock still varies the name
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof raw) {
    // Only the name's uniqueness rests on this: O_EXCL|O_NOFOLLOW keep the write safe.
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    const std::uint64_t t = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
                            static_cast<std::uint64_t>(ts.tv_nsec);
    std::memcpy(raw, &t, sizeof raw);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = path + ".tmp-";
  for (const std::uint8_t b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

Status atomicWriteFile0600(const std::string& path, std::string_view data, bool createDir) {
  const std::string dir = dirName(path);
  if (createDir && dir != ".") {
    if (auto st = mkdirAll(dir, 0700); !st) return fail(wrapf(st.error(), "mkdir {}", dir));
  }
  // A fresh unguessable name, created exclusively and never through a symbolic link: the
  // folder may be one that others can write to (a phone's credentials go where its user
  // says), and whatever they planted there is neither followed nor clobbered.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    tmp = tempNameFor(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(wrapf(sysError("open", tmp, errno), "write {}", tmp));
  if (auto st = fillFile0600(fd, tmp, data); !st) {
    ::unlink(tmp.c_str());
    return fail(wrapf(st.error(), "write {}", tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errorf("rename {} -> {}: {}", tmp, path, errnoText(err)));
  }
  syncDir(dir);
  return {};
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return cleanPath(s);
}

std::string dirName(std::string_view path) {
  const auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return cleanPath(path.substr(0, pos));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return std::string(path);
  if (path.size() == 1) return "/";
  return std::string(path.substr(pos + 1));
}

std::string absPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return joinPath(buf, path);
}

}  // namespace korvane
