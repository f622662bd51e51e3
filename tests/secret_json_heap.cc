// Reading a key-bearing file must leave no copy of its key text in memory handed back to the
// allocator: a freed block keeps its bytes until something reuses it, and a later crash dump
// or a read of uninitialised memory would show them. This program replaces the global
// operator delete so that, while a document is read and dropped, every block given back is
// searched for the key text first.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "util/secret_json.h"

namespace {

// A key that occurs nowhere else in this program (built at run time, so not in .rodata).
char gKeyText[65];
std::atomic<bool> gWatching{false};
std::atomic<int> gBlocksHoldingKey{0};

void inspectAndFree(void* p) noexcept {
  if (p == nullptr) return;
  if (gWatching.load(std::memory_order_relaxed)) {
    const std::size_t n = malloc_usable_size(p);
    // Eight characters are enough to call a block a leftover of the key.
    if (memmem(p, n, gKeyText + 20, 8) != nullptr) gBlocksHoldingKey.fetch_add(1);
  }
  std::free(p);
}

}  // namespace

void operator delete(void* p) noexcept { inspectAndFree(p); }
void operator delete(void* p, std::size_t) noexcept { inspectAndFree(p); }
void operator delete[](void* p) noexcept { inspectAndFree(p); }
void operator delete[](void* p, std::size_t) noexcept { inspectAndFree(p); }

namespace korvane {
namespace {

TEST(SecretJsonHeap, NoFreedBlockHoldsKeyTextAfterAFileIsRead) {
  for (int i = 0; i < 64; ++i) gKeyText[i] = "0123456789abcdef"[(i * 7 + 3) % 16];
  gKeyText[64] = '\0';
  // A devices file whose longest token is the key, followed by shorter tokens that would
  // overwrite only the start of a reused token buffer. The text itself lives in memory that
  // is never freed while watching.
  static char document[512];
  std::snprintf(document, sizeof document,
                R"({"devices":[{"device_id":"phone","key_hex":"%s","added":1,"n":null}],"v":1})",
                gKeyText);
  gWatching = true;
  {
    auto parsed = parseSecretJson(document);
    ASSERT_TRUE(parsed.has_value());
    SecretString key;
    ASSERT_TRUE(secretJsonGetString((*parsed)["devices"][0], "key_hex", key).has_value());
    EXPECT_EQ(std::string_view(key.data(), key.size()), std::string_view(gKeyText));
  }
  {
    // A damaged file: the reader stops half-way and must not leave the key behind either.
    document[std::strlen(document) - 3] = 'x';
    auto parsed = parseSecretJson(document);
    EXPECT_FALSE(parsed.has_value());
  }
  gWatching = false;
  EXPECT_EQ(gBlocksHoldingKey.load(), 0);
}

}  // namespace
}  // namespace korvane
