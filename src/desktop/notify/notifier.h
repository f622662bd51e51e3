// Desktop notifications: what the person at the screen is shown of each secret that arrives
// (typed, put on the clipboard, refused), of each pairing and revocation, and the question
// "Type" or "Refuse" that confirm_on_desktop asks before a secret is typed. Spoken over
// org.freedesktop.Notifications on the session bus, from a thread of the notifier's own
// that waits in the kernel for the bus or for work, so that nothing here delays typing and
// an idle daemon has nothing that wakes. Never shown: the secret.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace korvane {

// One notification: its summary line and its body, as plain text (escaped here for a server
// that reads markup).
struct DesktopNotice {
  std::string summary;
  std::string body;
};

// How long one call to the notification server may take.
inline constexpr std::chrono::milliseconds kNotifyCallTimeout{2000};

// The action keys of the confirmation, and the labels the person sees.
inline constexpr const char* kConfirmTypeAction = "type";
inline constexpr const char* kConfirmRefuseAction = "refuse";

enum class ConfirmAnswer {
  kType,         // the person chose "Type"
  kRefuse,       // the person chose "Refuse", or dismissed the notification
  kNoAnswer,     // nothing within the wait; the notification is withdrawn
  kUnavailable,  // no bus, no server, a server that shows no buttons, or a failed call
};

struct ConfirmOutcome {
  ConfirmAnswer answer = ConfirmAnswer::kUnavailable;
  std::string detail;  // why, for the log: "chose Refuse", "no notification server: ..."
};

class Notifier {
 public:
  Notifier();
  ~Notifier();  // withdraws nothing; stops the thread after the calls under way have ended
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts the thread: it connects to the session bus named by DBUS_SESSION_BUS_ADDRESS
  // (never one started on demand) and asks the notification server what it offers. Without
  // a bus or a server it logs one line, "[notify] desktop notifications unavailable: %v",
  // and later notices are dropped (or, once a server appears on the bus, shown). Returns at
  // once.
  void start();

  // Whether a notification server answered the last call: where none does, a caller may
  // skip the work of describing what it would have shown.
  bool listening() const;

  // Shows a notice without waiting for anything: the call is handed to the thread.
  void post(DesktopNotice notice);

  // Shows a notice with the buttons "Type" and "Refuse" and waits until the person chooses
  // or `wait` has passed (then the notification is withdrawn). The calls to the server
  // itself are bounded by kNotifyCallTimeout, within `wait`.
  ConfirmOutcome confirm(const DesktopNotice& notice, std::chrono::milliseconds wait);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
