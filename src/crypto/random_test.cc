#include "crypto/random.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace korvane {
namespace {

TEST(Random, DrawsAreFreshAndAnyLengthWorks) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(randomBytes(a).has_value());
  ASSERT_TRUE(randomBytes(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
  EXPECT_TRUE(randomBytes({}).has_value());
}

TEST(Random, FirstUseFromManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::array<bool, 8> ok{};
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] {
      std::array<uint8_t, 16> buf;
      ok[i] = sodiumReady() && randomBytes(buf).has_value();
    });
  }
  for (auto& t : threads) t.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

}  // namespace
}  // namespace korvane
