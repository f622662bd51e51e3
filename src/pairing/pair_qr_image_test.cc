#include "pairing/pair_qr_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "harness/log_capture.h"
#include "harness/temp_dir.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Waits (bounded) for the image's own thread to act on a moved clock.
bool gone(const std::string& path) {
  for (int i = 0; i < 500 && exists(path); ++i) std::this_thread::sleep_for(2ms);
  return !exists(path);
}

class PairQrImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testclock::freeze();
    dir_.write("korvane-pair.png", "png");
  }
  void TearDown() override { testclock::unfreeze(); }
  std::string png() const { return dir_.file("korvane-pair.png"); }
  testing::TempDir dir_;
};

TEST_F(PairQrImageTest, GoesJustAfterTheTokensExpiryWithNobodyAsking) {
  testing::LogCapture logs;
  PairQrImage image;
  image.track(png(), now().addSeconds(600));
  testclock::advance(600s);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(exists(png())) << "the expiry instant itself still pairs";
  EXPECT_TRUE(image.tracking());
  testclock::advance(1ns);
  EXPECT_TRUE(gone(png()));
  EXPECT_FALSE(image.tracking());
  EXPECT_TRUE(logs.contains("[pair] removed the pairing image " + png() + " (token expired)"))
      << logs.text();
}

TEST_F(PairQrImageTest, GoesAtOnceWhenTheTokenEnds) {
  PairQrImage image;
  image.track(png(), now().addSeconds(600));
  image.remove("token spent");
  EXPECT_FALSE(exists(png()));
  EXPECT_FALSE(image.tracking());
  // The image of a later token is tracked afresh, with a thread of its own.
  dir_.write("korvane-pair.png", "png");
  image.track(png(), now().addSeconds(5));
  testclock::advance(6s);
  EXPECT_TRUE(gone(png()));
}

}  // namespace
}  // namespace korvane
