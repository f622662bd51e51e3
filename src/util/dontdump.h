// Memory that a core dump leaves out. The daemon makes itself undumpable at start, but a
// dump can still be taken by other means (a debugger attached by root, a helper a core
// pattern pipes to, a moment in which the daemon is dumpable on purpose, see dumpable.h):
// the keys it keeps for its whole life (the server's decapsulation key, the device keys)
// live in pages of their own marked MADV_DONTDUMP, which no dump of the process contains.
// The pages are wiped before they are given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "util/bytes.h"
#include "util/error.h"

namespace korvane {

// Maps whole pages for `size` bytes (zero-filled), excluded from core dumps and from a
// child's copy of the memory after fork. Errors: "mmap: ..." or "madvise: ...".
Result<void*> allocateDontDumpPages(std::size_t size);
// Wipes and unmaps what allocateDontDumpPages gave for `size`.
void freeDontDumpPages(void* p, std::size_t size);

// Bytes in pages of their own, excluded from core dumps; wiped when destroyed.
class DontDumpBytes {
 public:
  static Result<DontDumpBytes> copyOf(ByteView b);

  DontDumpBytes(DontDumpBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  DontDumpBytes& operator=(DontDumpBytes&& o) noexcept;
  DontDumpBytes(const DontDumpBytes&) = delete;
  DontDumpBytes& operator=(const DontDumpBytes&) = delete;
  ~DontDumpBytes();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  ByteView view() const { return {data_, size_}; }

 private:
  DontDumpBytes(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// One object of type T in pages of its own, excluded from core dumps; empty until emplaced.
// The object is destroyed and its pages wiped with the box.
template <typename T>
class DontDumpBox {
 public:
  DontDumpBox() = default;
  DontDumpBox(const DontDumpBox&) = delete;
  DontDumpBox& operator=(const DontDumpBox&) = delete;
  ~DontDumpBox() { reset(); }

  // Constructs the object in fresh pages, replacing any earlier one.
  template <typename... Args>
  Status emplace(Args&&... args) {
    auto pages = allocateDontDumpPages(sizeof(T));
    if (!pages) return fail(pages.error());
    T* obj = new (*pages) T(std::forward<Args>(args)...);
    reset();
    obj_ = obj;
    return {};
  }
  void reset() {
    if (obj_ == nullptr) return;
    obj_->~T();
    freeDontDumpPages(obj_, sizeof(T));
    obj_ = nullptr;
  }

  explicit operator bool() const { return obj_ != nullptr; }
  T* get() const { return obj_; }
  T& operator*() const { return *obj_; }
  T* operator->() const { return obj_; }

 private:
  T* obj_ = nullptr;
};

}  // namespace korvane
