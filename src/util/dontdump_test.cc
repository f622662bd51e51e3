#include "util/dontdump.h"

#include <gtest/gtest.h>

#include <array>

#include "harness/proc_stats.h"

namespace korvane {
namespace {

TEST(DontDump, BytesAndBoxesLieInPagesCoreDumpsLeaveOut) {
  const Bytes key(32, 0x5a);
  auto kept = DontDumpBytes::copyOf(key);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(Bytes(kept->view().begin(), kept->view().end()), key);
  EXPECT_TRUE(testing::excludedFromCoreDumps(kept->data()));
  EXPECT_FALSE(testing::excludedFromCoreDumps(key.data())) << "the plain heap is dumped";

  // Moving hands the same pages over.
  const std::uint8_t* where = kept->data();
  DontDumpBytes moved = std::move(*kept);
  EXPECT_EQ(moved.data(), where);
  EXPECT_EQ(moved.size(), 32u);

  struct Big {
    std::array<std::uint8_t, 9000> bytes{};  // more than two pages, as the server key is
  };
  DontDumpBox<Big> box;
  EXPECT_FALSE(box);
  ASSERT_TRUE(box.emplace());
  EXPECT_TRUE(testing::excludedFromCoreDumps(&box->bytes.front()));
  EXPECT_TRUE(testing::excludedFromCoreDumps(&box->bytes.back()));
  box.reset();
  EXPECT_FALSE(box);
}

}  // namespace
}  // namespace korvane
