// A desktop notification server of the tests' own, on a private session bus: it owns
// org.freedesktop.Notifications, records every Notify call (summary, body, actions), says in
// GetCapabilities whether it shows buttons ("actions"), and answers a notification that has
// buttons the way the test chose: a click on "Type" or "Refuse", or nothing at all. It runs
// on a thread and main context of its own (GDBus), stopped when it goes out of scope.
//
//   KeyringSession bus(KeyringSession::Mode::kBusOnly);
//   NotificationServer srv(bus.busAddress());
//   ASSERT_TRUE(srv.ok()) << srv.error();
//   srv.answerWith(NotificationServer::Answer::kType);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korvane::testing {

struct RecordedNotice {
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label...
  int expireTimeout = 0;
};

class NotificationServer {
 public:
  enum class Answer { kType, kRefuse, kNothing };
  explicit NotificationServer(const std::string& busAddress, bool actions = true);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void answerWith(Answer a);
  std::vector<RecordedNotice> notices() const;
  // Waits until at least `n` notices have come; false on time-out.
  bool waitForNotices(std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The ids withdrawn with CloseNotification.
  std::vector<unsigned> closed() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace korvane::testing
