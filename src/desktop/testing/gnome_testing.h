// Helpers shared by the unit tests of typing on GNOME (header only; not part of the library):
// a headless mutter with a recording window in a chosen keyboard layout, and a plain
// remote-desktop client that presses keys and reads the keyboard locks the way a user's
// keyboard would change them.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "harness/mutter_session.h"
#include "harness/x11_session.h"

namespace korvane::gnometest {

using testing::MutterSession;
using testing::MutterSessionOptions;
using testing::PrivateBus;
using testing::ScopedEnv;

// Typing races show in some runs only: the plain build repeats each case 20 times; the
// sanitizer builds, several times slower, fewer.
inline constexpr int kRepeats = std::string_view(KORVANE_SANITIZERS).empty() ? 20 : 4;

// A connection to a bus at `address`, or nullptr (a failed expectation says why).
inline GDBusConnection* connectBus(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  EXPECT_NE(conn, nullptr) << (err != nullptr ? err->message : "");
  if (err != nullptr) g_error_free(err);
  if (conn != nullptr) g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

// org.freedesktop.locale1 as mutter reads it at start-up (its keyboard layout, X11Layout),
// served on `busAddress` from a thread of its own.
class LocaleStandIn {
 public:
  LocaleStandIn(const std::string& busAddress, std::string layout)
      : layout_(std::move(layout)), context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
    conn_ = connectBus(busAddress);
    if (conn_ != nullptr) {
      static const char kXml[] =
          "<node><interface name='org.freedesktop.locale1'>"
          "<property name='X11Layout' type='s' access='read'/>"
          "<property name='X11Model' type='s' access='read'/>"
          "<property name='X11Variant' type='s' access='read'/>"
          "<property name='X11Options' type='s' access='read'/>"
          "</interface></node>";
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          nullptr,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
             GError**, gpointer data) -> GVariant* {
            const auto* self = static_cast<LocaleStandIn*>(data);
            const std::string name = property;
            if (name == "X11Layout") return g_variant_new_string(self->layout_.c_str());
            if (name == "X11Model") return g_variant_new_string("pc105");
            return g_variant_new_string("");
          },
          nullptr,
          {}};
      registration_ = g_dbus_connection_register_object(
          conn_, "/org/freedesktop/locale1", node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.locale1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      owned_ = r != nullptr;
      if (r != nullptr) g_variant_unref(r);
    }
    g_main_context_pop_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    server_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~LocaleStandIn() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    server_.join();
    g_main_context_push_thread_default(context_);
    if (conn_ != nullptr) {
      if (registration_ != 0) g_dbus_connection_unregister_object(conn_, registration_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  LocaleStandIn(const LocaleStandIn&) = delete;
  LocaleStandIn& operator=(const LocaleStandIn&) = delete;

  bool ready() const { return registration_ != 0 && owned_; }

 private:
  std::string layout_;
  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  std::thread server_;
};

// A headless mutter in `layout` (empty: its default, us) with the focused recorder, and
// DBUS_SESSION_BUS_ADDRESS and WAYLAND_DISPLAY set for the test process.
struct GnomeDesktop {
  explicit GnomeDesktop(const std::string& layout = "", bool recorder = true) {
    MutterSessionOptions opts{.recorder = recorder};
    withRecorder = recorder;
    if (!layout.empty()) {
      systemBus = std::make_unique<PrivateBus>();
      if (!systemBus->address().empty()) {
        locale = std::make_unique<LocaleStandIn>(systemBus->address(), layout);
        opts.systemBusAddress = systemBus->address();
      }
    }
    mutter = std::make_unique<MutterSession>(opts);
  }
  // Whether the layout's stand-in runs (or none was asked for).
  bool layoutReady() const { return systemBus == nullptr || (locale && locale->ready()); }

  bool withRecorder = true;
  std::unique_ptr<PrivateBus> systemBus;
  std::unique_ptr<LocaleStandIn> locale;
  std::unique_ptr<MutterSession> mutter;
  std::optional<ScopedEnv> bus;
  std::optional<ScopedEnv> display;
};
// Skips when mutter cannot run here; fails when the rest does not come up. With a
// recorder, returns once keys of another session have reached it (recorderTakesKeys) and
// that session has ended: the seat is then without a keyboard again, as mutter starts.
#define START_GNOME(d)                                                             \
  if (!(d).mutter->compositorStarted()) GTEST_SKIP() << (d).mutter->error();       \
  ASSERT_TRUE((d).layoutReady()) << ((d).systemBus ? (d).systemBus->error() : ""); \
  ASSERT_TRUE((d).mutter->ready()) << (d).mutter->error();                         \
  if ((d).withRecorder) {                                                          \
    ASSERT_NO_FATAL_FAILURE(::korvane::gnometest::settleRecorder(d));              \
  }                                                                                \
  (d).bus.emplace("DBUS_SESSION_BUS_ADDRESS", (d).mutter->busAddress());           \
  (d).display.emplace("WAYLAND_DISPLAY", (d).mutter->waylandDisplay())

// A remote-desktop session of its own, as another user of the interface: presses keys
// (the way a user's keyboard would change the locks) and reads the locks.
class RemoteDesktopClient {
 public:
  explicit RemoteDesktopClient(const std::string& busAddress) : context_(g_main_context_new()) {
    // The connection's own follow-up work goes to a context of ours, run when it closes.
    g_main_context_push_thread_default(context_);
    conn_ = connectBus(busAddress);
    g_main_context_pop_thread_default(context_);
    GVariant* r = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                       "CreateSession", nullptr);
    if (r == nullptr) return;
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    path_ = path;
    g_variant_unref(r);
    if (GVariant* s = call(path_.c_str(), kSession, "Start", nullptr)) {
      g_variant_unref(s);
      started_ = true;
    }
  }
  ~RemoteDesktopClient() {
    if (started_) {
      if (GVariant* r = call(path_.c_str(), kSession, "Stop", nullptr)) g_variant_unref(r);
    }
    g_main_context_push_thread_default(context_);
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  RemoteDesktopClient(const RemoteDesktopClient&) = delete;
  RemoteDesktopClient& operator=(const RemoteDesktopClient&) = delete;

  bool started() const { return started_; }

  // A press and a release, the release sent without waiting for the press's answer: a key
  // held past the window's repeat delay would be repeated.
  bool stroke(std::uint32_t keysym) {
    if (conn_ == nullptr) return false;
    struct Pending {
      bool done = false;
      bool ok = false;
    } pending;
    g_main_context_push_thread_default(context_);
    g_dbus_connection_call(
        conn_, "org.gnome.Mutter.RemoteDesktop", path_.c_str(), kSession, "NotifyKeyboardKeysym",
        g_variant_new("(ub)", keysym, TRUE), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          p->ok = r != nullptr;
          if (r != nullptr) g_variant_unref(r);
          p->done = true;
        },
        &pending);
    g_main_context_pop_thread_default(context_);
    GVariant* r = call(path_.c_str(), kSession, "NotifyKeyboardKeysym",
                       g_variant_new("(ub)", keysym, FALSE));
    if (r != nullptr) g_variant_unref(r);
    while (!pending.done) g_main_context_iteration(context_, TRUE);
    EXPECT_TRUE(pending.ok) << "key press";
    return pending.ok && r != nullptr;
  }

  // A lock's state as the session reports it ("CapsLockState", "NumLockState").
  std::optional<bool> lock(const char* property) {
    GVariant* r = call(path_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kSession, property));
    if (r == nullptr) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    const bool on = g_variant_get_boolean(v) != FALSE;
    g_variant_unref(v);
    g_variant_unref(r);
    return on;
  }

  // Waits until the lock reports `on` (mutter applies keys on its input thread).
  bool waitForLock(const char* property, bool on) {
    for (int i = 0; i < 1000; ++i) {
      if (lock(property) == on) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  bool stop() {
    if (!started_) return false;
    started_ = false;
    GVariant* r = call(path_.c_str(), kSession, "Stop", nullptr);
    if (r != nullptr) g_variant_unref(r);
    return r != nullptr;
  }

 private:
  static constexpr char kSession[] = "org.gnome.Mutter.RemoteDesktop.Session";

  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args) {
    if (conn_ == nullptr) return nullptr;
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(conn_, "org.gnome.Mutter.RemoteDesktop", path, iface, method,
                                    args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    EXPECT_NE(r, nullptr) << method << ": " << (err != nullptr ? err->message : "");
    if (err != nullptr) g_error_free(err);
    return r;
  }

  GMainContext* context_;
  GDBusConnection* conn_ = nullptr;
  std::string path_;
  bool started_ = false;
};

// Presses z through `client` until one reaches the recorder, then takes everything up to a
// marker that `client` types. A new window is not focused at once, and a keyboard new to the
// seat reaches a window only once the window has bound it: keys before either go nowhere.
// Afterwards the window is known to take the keys `client` sends, and the record holds
// nothing untaken.
inline void recorderTakesKeys(GnomeDesktop& d, RemoteDesktopClient& client) {
  const std::size_t before = d.mutter->received().size();
  bool arrived = false;
  for (int i = 0; i < 400 && !arrived; ++i) {
    ASSERT_TRUE(client.stroke(XKB_KEY_z));
    arrived = d.mutter->waitForBytes(before + 1, std::chrono::milliseconds(50)).size() > before;
  }
  ASSERT_TRUE(arrived) << "no key of another session reached the recorder";
  // The marker is letters and digits, whose keysyms are their ASCII codes.
  auto zs = d.mutter->takeTyped([&client](std::string_view marker) {
    for (const char c : marker) {
      if (!client.stroke(static_cast<unsigned char>(c))) return false;
    }
    return true;
  });
  ASSERT_TRUE(zs) << "the record: " << ::testing::PrintToString(d.mutter->received());
  ASSERT_FALSE(zs->empty());
  ASSERT_EQ(zs->find_first_not_of('z'), std::string::npos) << *zs;
}

// recorderTakesKeys through a session of its own, ended before returning.
inline void settleRecorder(GnomeDesktop& d) {
  RemoteDesktopClient probe(d.mutter->busAddress());
  ASSERT_TRUE(probe.started());
  ASSERT_NO_FATAL_FAILURE(recorderTakesKeys(d, probe));
  ASSERT_TRUE(probe.stop());
}

}  // namespace korvane::gnometest
