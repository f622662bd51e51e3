#include "desktop/gnome/remote_desktop.h"

#include <gio/gio.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "desktop/keys/compositor_keysyms.h"
#include "desktop/wayland/keymap.h"
#include "util/text.h"

namespace korvane::gnome {

namespace {

constexpr char kPrefix[] = "gnome typing";
constexpr char kBusName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kObjectPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kInterface[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";

// The longest any one call to mutter may take, whatever the deadline.
constexpr int kCallTimeoutMs = 5000;
// The time limit of the calls that end a session (also after the deadline has passed).
constexpr int kCleanupTimeoutMs = 1000;
// How often the lock state is read again while waiting for Caps Lock to change.
constexpr std::chrono::milliseconds kLockPoll{5};

// The time limit of a call made before `deadline`: what is left of it, at most
// kCallTimeoutMs; nullopt once it has passed.
std::optional<int> callTimeout(const TimePoint& deadline) {
  if (deadline.isZero) return kCallTimeoutMs;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline.mono - now().mono).count();
  if (left <= 0) return std::nullopt;
  return static_cast<int>(std::min<std::int64_t>(left, kCallTimeoutMs));
}

// No call can be made before it any more.
bool noTimeLeft(const TimePoint& deadline) { return !callTimeout(deadline); }

std::string takeGError(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

std::size_t countCharacters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(text, i, cp);
    i += len != 0 ? len : 1;
  }
  return n;
}

// A private connection to the session bus, with a main context of its own as the thread's
// default while it exists: GDBus queues the connection's own follow-up work (its "closed"
// notification) there, and it is run and released here rather than left in a context that
// nobody iterates. Closed on every way out; never ends the process when the bus goes away.
class PrivateBus {
 public:
  PrivateBus() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~PrivateBus() {
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      drain();
      g_object_unref(conn_);
    }
    drain();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Connects to the bus named by DBUS_SESSION_BUS_ADDRESS. There is no fallback: a bus
  // started on demand would hold no compositor.
  Status connect() {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr == nullptr || *addr == '\0') {
      return fail(Error("no session bus: DBUS_SESSION_BUS_ADDRESS is not set"));
    }
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        addr,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) return fail(errorf("connect session bus: {}", takeGError(err)));
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    return {};
  }

  // One method call; `args` is consumed. The reply, or the error's text.
  Result<GVariant*> call(const char* dest, const char* path, const char* iface, const char* method,
                         GVariant* args, const GVariantType* replyType, int timeoutMs) {
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn_, dest, path, iface, method, args, replyType,
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr, &err);
    if (reply == nullptr) return fail(Error(takeGError(err)));
    return reply;
  }

  // The same method called twice, the second sent without waiting for the first's reply,
  // so that mutter handles the two one right after the other; `first` and `second` are
  // consumed. The first failure's text.
  Status callTwice(const char* dest, const char* path, const char* iface, const char* method,
                   GVariant* first, GVariant* second, int timeoutMs) {
    struct Pending {
      bool done = false;
      GError* err = nullptr;
    } pending;
    g_dbus_connection_call(
        conn_, dest, path, iface, method, first, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        timeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->err);
          if (reply != nullptr) g_variant_unref(reply);
          p->done = true;
        },
        &pending);
    auto second_ = callVoid(dest, path, iface, method, second, timeoutMs);
    // The first call's own time limit (or the connection closing) ends it in any case.
    while (!pending.done) g_main_context_iteration(context_, TRUE);
    if (pending.err != nullptr) return fail(Error(takeGError(pending.err)));
    return second_;
  }

  // A call whose reply carries nothing we need.
  Status callVoid(const char* dest, const char* path, const char* iface, const char* method,
                  GVariant* args, int timeoutMs) {
    auto r = call(dest, path, iface, method, args, nullptr, timeoutMs);
    if (!r) return fail(r.error());
    g_variant_unref(*r);
    return {};
  }

 private:
  void drain() const {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  GMainContext* context_;
  GDBusConnection* conn_ = nullptr;
};

// A remote-desktop session, stopped on every way out (mutter also ends it when our
// connection closes, but a session left running holds its virtual keyboard until then).
class RemoteSession {
 public:
  explicit RemoteSession(PrivateBus& bus) : bus_(bus) {}
  ~RemoteSession() { (void)stop(kCleanupTimeoutMs); }
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  Status create(int timeoutMs) {
    auto r = bus_.call(kBusName, kObjectPath, kInterface, "CreateSession", nullptr,
                       G_VARIANT_TYPE("(o)"), timeoutMs);
    if (!r) return fail(wrapf(r.error(), "create a remote-desktop session"));
    const gchar* path = nullptr;
    g_variant_get(*r, "(&o)", &path);
    path_ = path;
    g_variant_unref(*r);
    return {};
  }

  Status start(int timeoutMs) {
    auto st = sessionCall("Start", nullptr, timeoutMs);
    if (!st) return fail(wrapf(st.error(), "start the remote-desktop session"));
    return {};
  }

  // A press and a release: what typing one character takes. The release is sent without
  // waiting for the press to be answered: a key held down longer than the focused client's
  // repeat delay (a busy machine can take that long between two answered calls) would be
  // repeated by the client.
  Status stroke(wayland::Keysym keysym, int timeoutMs) {
    return bus_.callTwice(kBusName, path_.c_str(), kSessionInterface, "NotifyKeyboardKeysym",
                          g_variant_new("(ub)", keysym, TRUE),
                          g_variant_new("(ub)", keysym, FALSE), timeoutMs);
  }

  Result<wayland::LockState> locks(int timeoutMs) {
    wayland::LockState state;
    for (auto [name, field] : {std::pair{"CapsLockState", &wayland::LockState::capsLock},
                               std::pair{"NumLockState", &wayland::LockState::numLock}}) {
      auto r = bus_.call(kBusName, path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kSessionInterface, name), G_VARIANT_TYPE("(v)"),
                         timeoutMs);
      if (!r) return fail(wrapf(r.error(), "read the keyboard locks"));
      GVariant* value = nullptr;
      g_variant_get(*r, "(v)", &value);
      const bool ok = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
      if (ok) state.*field = g_variant_get_boolean(value) != FALSE;
      g_variant_unref(value);
      g_variant_unref(*r);
      if (!ok) return fail(errorf("read the keyboard locks: {} is not a boolean", name));
    }
    return state;
  }

  // Ends the session; the first call's result, later ones do nothing.
  Status stop(int timeoutMs) {
    if (path_.empty() || stopped_) return {};
    stopped_ = true;
    return sessionCall("Stop", nullptr, timeoutMs);
  }

 private:
  Status sessionCall(const char* method, GVariant* args, int timeoutMs) {
    return bus_.callVoid(kBusName, path_.c_str(), kSessionInterface, method, args, timeoutMs);
  }

  PrivateBus& bus_;
  std::string path_;
  bool stopped_ = false;
};

// Caps Lock turned off for typing and on again afterwards, also on the ways out that do
// not call relock().
class CapsLockLift {
 public:
  explicit CapsLockLift(RemoteSession& session) : session_(session) {}
  ~CapsLockLift() {
    if (lifted_) (void)relock(now().addMillis(kCleanupTimeoutMs));
  }
  CapsLockLift(const CapsLockLift&) = delete;
  CapsLockLift& operator=(const CapsLockLift&) = delete;

  // Presses Caps Lock and waits until the session reports it off.
  Status lift(const TimePoint& deadline) {
    const auto timeout = callTimeout(deadline);
    if (!timeout) return fail(Error("Caps Lock stayed on"));
    if (auto st = session_.stroke(XKB_KEY_Caps_Lock, *timeout); !st) return st;
    lifted_ = true;
    return waitForCapsLock(false, deadline, "Caps Lock stayed on");
  }

  // Presses Caps Lock again and waits until the session reports it on: a typing that
  // follows at once reads the locks first, and must not find them as they were before this
  // key was applied.
  Status relock(const TimePoint& deadline) {
    if (!lifted_) return {};
    lifted_ = false;
    const auto timeout = callTimeout(deadline);
    if (!timeout) return fail(Error("Caps Lock stayed off"));
    if (auto st = session_.stroke(XKB_KEY_Caps_Lock, *timeout); !st) return st;
    return waitForCapsLock(true, deadline, "Caps Lock stayed off");
  }

 private:
  // The key goes through mutter's input thread; the state it reports follows shortly.
  Status waitForCapsLock(bool on, const TimePoint& deadline, const char* stayed) {
    for (;;) {
      const auto left = callTimeout(deadline);
      if (!left) return fail(Error(stayed));
      auto locks = session_.locks(*left);
      if (!locks) return fail(locks.error());
      if (locks->capsLock == on) return {};
      std::this_thread::sleep_for(kLockPoll);
    }
  }

  RemoteSession& session_;
  bool lifted_ = false;
};

Status typeWithSession(std::string_view text, const TimePoint& deadline,
                       const GnomeTypingOptions& options) {
  const std::size_t total = countCharacters(text);
  auto stopped = [total](std::size_t sent) {
    return errorf("typing deadline passed after {} of {} characters", sent, total);
  };
  if (noTimeLeft(deadline)) return fail(stopped(0));

  // The seat is looked at before our session adds a keyboard to it.
  auto keyboard = wayland::SeatKeyboard::connect(deadline);
  if (!keyboard) return fail(keyboard.error());
  PrivateBus bus;
  if (auto st = bus.connect(); !st) return st;
  RemoteSession session(bus);
  auto timeout = callTimeout(deadline);
  if (!timeout) return fail(stopped(0));
  if (auto st = session.create(*timeout); !st) return st;
  if (auto st = session.start(*timeout); !st) return st;
  auto locks = session.locks(*timeout);
  if (!locks) return fail(locks.error());

  // A Shift press and release goes first: it types nothing, and on a seat without a
  // keyboard it is what makes mutter add one (the key itself reaches no client).
  if (auto st = session.stroke(XKB_KEY_Shift_L, *timeout); !st) {
    return fail(wrapf(st.error(), "stopped after 0 of {} characters", total));
  }
  auto keymap = (*keyboard)->waitForKeymap(deadline);
  if (!keymap) return fail(keymap.error());

  const wayland::LockState typingLocks{.capsLock = false, .numLock = locks->numLock};
  auto typable = wayland::keysymsTypedExactly(*keymap, typingLocks);
  if (!typable) return fail(wrapf(typable.error(), "wayland keymap"));
  auto keysyms = wayland::chooseKeysyms(text, *typable);
  if (!keysyms) return fail(keysyms.error());

  CapsLockLift caps(session);
  if (locks->capsLock) {
    auto current = wayland::keysymsTypedExactly(*keymap, *locks);
    if (!current) return fail(wrapf(current.error(), "wayland keymap"));
    if (!current->contains(XKB_KEY_Caps_Lock)) {
      return fail(Error("the layout has no key for Caps Lock, which is on"));
    }
    if (auto st = caps.lift(deadline); !st) return st;
  }
  if ((*keyboard)->keyboardIsNew()) {
    // The keyboard is new: the focused client has to learn of it and bind it before keys
    // reach it, and nothing it does is visible to us. The wait ends early at the deadline,
    // which the loop below then reports.
    const auto left = callTimeout(deadline);
    if (!left) return fail(stopped(0));
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(kNewKeyboardGrace, std::chrono::milliseconds(*left)));
  }

  std::size_t sent = 0;
  for (const wayland::Keysym k : keysyms->keysyms) {
    timeout = callTimeout(deadline);
    if (!timeout) return fail(stopped(sent));
    if (auto st = (*keyboard)->checkKeymapUnchanged(); !st) {
      return fail(wrapf(st.error(), "stopped after {} of {} characters", sent, total));
    }
    if (auto st = session.stroke(k, *timeout); !st) {
      return fail(wrapf(st.error(), "stopped after {} of {} characters", sent, total));
    }
    ++sent;
    if (options.afterCharacter) options.afterCharacter(sent);
  }

  // What could have changed the characters while they were typed: the layout (seen by the
  // Wayland client) and the locks (reported by the session).
  if (auto st = (*keyboard)->confirmKeymapUnchanged(now().addMillis(kCallTimeoutMs)); !st) {
    return fail(wrapf(st.error(), "after typing"));
  }
  auto after = session.locks(kCallTimeoutMs);
  if (!after) return fail(wrapf(after.error(), "after typing"));
  if (after->capsLock != typingLocks.capsLock || after->numLock != typingLocks.numLock) {
    return fail(Error("keyboard locks changed while typing"));
  }
  if (auto st = caps.relock(now().addMillis(kCallTimeoutMs)); !st) {
    return fail(wrapf(st.error(), "Caps Lock could not be locked again"));
  }
  if (auto st = session.stop(kCallTimeoutMs); !st) {
    return fail(wrapf(st.error(), "the session ended after typing"));
  }
  return {};
}

}  // namespace

bool gnomeRemoteDesktopAvailable() {
  PrivateBus bus;
  if (!bus.connect()) return false;
  auto r = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", kBusName), G_VARIANT_TYPE("(b)"),
                    kCallTimeoutMs);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(*r, "(b)", &owned);
  g_variant_unref(*r);
  return owned != FALSE;
}

Status typeWithGnomeRemoteDesktop(std::string_view text, const TimePoint& deadline,
                                  const GnomeTypingOptions& options) {
  if (auto st = wayland::checkTypableText(text); !st) return fail(wrapf(st.error(), kPrefix));
  if (auto st = typeWithSession(text, deadline, options); !st) {
    return fail(wrapf(st.error(), kPrefix));
  }
  return {};
}

}  // namespace korvane::gnome
