#include "util/dontdump.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane {

namespace {

std::size_t pageRounded(std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (std::max<std::size_t>(size, 1) + page - 1) / page * page;
}

}  // namespace

Result<void*> allocateDontDumpPages(std::size_t size) {
  const std::size_t len = pageRounded(size);
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return fail(errorf("mmap: {}", errnoText(errno)));
  // Without the exclusion the pages would be just another place a key sits in a dump.
  if (::madvise(p, len, MADV_DONTDUMP) != 0) {
    const int err = errno;
    ::munmap(p, len);
    return fail(errorf("madvise: {}", errnoText(err)));
  }
  // A child started with fork (none is, but a library might) gets zeros here, not the keys.
  (void)::madvise(p, len, MADV_WIPEONFORK);
  return p;
}

void freeDontDumpPages(void* p, std::size_t size) {
  if (p == nullptr) return;
  const std::size_t len = pageRounded(size);
  sodium_memzero(p, len);
  ::munmap(p, len);
}

Result<DontDumpBytes> DontDumpBytes::copyOf(ByteView b) {
  auto pages = allocateDontDumpPages(b.size());
  if (!pages) return fail(pages.error());
  auto* data = static_cast<std::uint8_t*>(*pages);
  if (!b.empty()) std::memcpy(data, b.data(), b.size());
  return DontDumpBytes(data, b.size());
}

DontDumpBytes& DontDumpBytes::operator=(DontDumpBytes&& o) noexcept {
  if (this != &o) {
    freeDontDumpPages(data_, size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

DontDumpBytes::~DontDumpBytes() { freeDontDumpPages(data_, size_); }

}  // namespace korvane
