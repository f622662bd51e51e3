// The pairing image on disk: it carries the pairing token, so it stays only while the token
// can still pair. It is removed once the token is spent or found expired (the token says
// so, see PairToken::setOnEnded), and at the token's expiry even when nobody asks: a thread
// waits for that moment (on events and the clock seam, never waking before it) and ends once
// the image is gone.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "util/clock.h"
#include "util/wake_fd.h"

namespace korvane {

class PairQrImage {
 public:
  PairQrImage();
  ~PairQrImage();  // stops the wait; the image is left where it is
  PairQrImage(const PairQrImage&) = delete;
  PairQrImage& operator=(const PairQrImage&) = delete;

  // The image at `path` shows a token that expires at `expiry`: it is removed then, or
  // earlier by remove(). Replaces an image tracked before (which is removed first).
  void track(const std::string& path, const TimePoint& expiry);

  // Removes the tracked image now, if there is one; logs "[pair] removed the pairing image
  // %s (%s)" with the reason given ("token spent", "token expired").
  void remove(const char* reason);

  // Whether an image is tracked (not yet removed).
  bool tracking();

 private:
  void waitForExpiry();
  void removeLocked(const char* reason);

  std::mutex mu_;
  std::string path_;            // guarded by mu_; empty: nothing tracked
  TimePoint expiry_;            // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  bool waiterRunning_ = false;  // guarded by mu_
  WakeFd wake_;                 // tells the waiter to look at its state again
  std::thread waiter_;          // runs while an image is tracked
};

}  // namespace korvane
