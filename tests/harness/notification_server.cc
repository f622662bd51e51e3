#include "harness/notification_server.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane::testing {

namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";

}  // namespace

struct NotificationServer::Impl {
  bool actions = true;
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  GDBusConnection* conn = nullptr;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedNotice> notices;
  std::vector<unsigned> closed;
  Answer answer = Answer::kType;
  unsigned nextId = 1;
  int state = 0;  // 0 starting, 1 ready, -1 failed
  std::string error;

  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  void emitLater(unsigned id, std::string action) {
    struct Later {
      Impl* self;
      unsigned id;
      std::string action;
    };
    GSource* src = g_timeout_source_new(30);
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
          auto* l = static_cast<Later*>(data);
          g_dbus_connection_emit_signal(l->self->conn, nullptr, kPath, kIface, "ActionInvoked",
                                        g_variant_new("(us)", l->id, l->action.c_str()), nullptr);
          g_dbus_connection_emit_signal(l->self->conn, nullptr, kPath, kIface, "NotificationClosed",
                                        g_variant_new("(uu)", l->id, 2u), nullptr);
          return G_SOURCE_REMOVE;
        },
        new Later{this, id, std::move(action)}, [](gpointer d) { delete static_cast<Later*>(d); });
    g_source_attach(src, ctx);
    g_source_unref(src);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "body");
      if (self->actions) g_variant_builder_add(&b, "s", "actions");
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces = 0;
      GVariantIter* acts = nullptr;
      GVariant* hints = nullptr;
      gint32 expire = 0;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &acts,
                    &hints, &expire);
      RecordedNotice n{summary, body, {}, expire};
      const gchar* a = nullptr;
      while (g_variant_iter_next(acts, "&s", &a)) n.actions.emplace_back(a);
      g_variant_iter_free(acts);
      g_variant_unref(hints);
      unsigned id = 0;
      Answer answer = Answer::kNothing;
      {
        std::lock_guard lock(self->mu);
        id = self->nextId++;
        answer = self->answer;
        const bool asks = !n.actions.empty();
        self->notices.push_back(std::move(n));
        self->cv.notify_all();
        if (!asks) answer = Answer::kNothing;
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
      if (answer == Answer::kType) self->emitLater(id, "type");
      if (answer == Answer::kRefuse) self->emitLater(id, "refuse");
    } else if (g_strcmp0(method, "CloseNotification") == 0) {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      {
        std::lock_guard lock(self->mu);
        self->closed.push_back(id);
      }
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(ssss)", "korvane-test", "korvane", "1", "1.2"));
    }
  }

  void run(std::string address) {
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = conn != nullptr ? g_dbus_node_info_new_for_xml(kXml, &err) : nullptr;
    guint reg = 0;
    if (info != nullptr) {
      static const GDBusInterfaceVTable vt = {&Impl::onCall, nullptr, nullptr, {}};
      reg = g_dbus_connection_register_object(conn, kPath, info->interfaces[0], &vt, this, nullptr,
                                              &err);
    }
    GVariant* owned = nullptr;
    if (reg != 0) {
      owned = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kIface, 4u /* do not queue */),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    }
    guint32 result = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &result);
      g_variant_unref(owned);
    }
    {
      std::lock_guard lock(mu);
      if (result == 1) {
        state = 1;
      } else {
        state = -1;
        error = err != nullptr ? err->message : "could not own org.freedesktop.Notifications";
      }
      cv.notify_all();
    }
    if (err != nullptr) g_error_free(err);
    if (state == 1) g_main_loop_run(loop);
    if (reg != 0) g_dbus_connection_unregister_object(conn, reg);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (conn != nullptr) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(ctx);
  }
};

NotificationServer::NotificationServer(const std::string& busAddress, bool actions)
    : impl_(std::make_unique<Impl>()) {
  impl_->actions = actions;
  impl_->thread = std::thread([impl = impl_.get(), busAddress] { impl->run(busAddress); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->state != 0; });
  if (impl_->state != 1) error_ = impl_->error.empty() ? "did not start" : impl_->error;
}

NotificationServer::~NotificationServer() {
  g_main_context_invoke(
      impl_->ctx,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<Impl*>(data)->loop);
        return G_SOURCE_REMOVE;
      },
      impl_.get());
  impl_->thread.join();
}

void NotificationServer::answerWith(Answer a) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = a;
}

std::vector<RecordedNotice> NotificationServer::notices() const {
  std::lock_guard lock(impl_->mu);
  return impl_->notices;
}

std::vector<unsigned> NotificationServer::closed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

bool NotificationServer::waitForNotices(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->notices.size() >= n; });
}

}  // namespace korvane::testing
