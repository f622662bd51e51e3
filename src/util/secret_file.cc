#include "util/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvane {

namespace {

Error fileError(const char* op, const std::string& path, int err) {
  Error e = errorf("{} {}: {}", op, path, errnoText(err));
  return err == ENOENT ? e.withIdentityOf(errNotExist) : e;
}

}  // namespace

Result<SecretString> readSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(fileError("open", path, errno));
  SecretString out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  for (;;) {
    // Read into the string's own storage: growing it goes through the wiping allocator.
    if (out.size() == out.capacity()) out.reserve(out.capacity() * 2 + 4096);
    const std::size_t used = out.size();
    out.resize(out.capacity());
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      const int err = errno;
      out.resize(used);
      if (err == EINTR) continue;
      ::close(fd);
      return fail(fileError("read", path, err));
    }
    out.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return out;
}

}  // namespace korvane
