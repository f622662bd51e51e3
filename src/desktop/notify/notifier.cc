#include "desktop/notify/notifier.h"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logging.h"

namespace korvane {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Signals about notifications the daemon no longer waits for are kept for a moment: a
// server may send the answer before the reply that names the notification.
constexpr std::size_t kEarlySignalsKept = 8;

std::string takeError(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

// A confirmation in flight: the asking thread waits on it, the notifier's thread answers.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the asker stopped waiting
  guint32 id = 0;          // the server's id once known
  ConfirmOutcome outcome;

  void finish(ConfirmAnswer a, std::string detail) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    outcome = ConfirmOutcome{a, std::move(detail)};
    cv.notify_all();
  }
};

struct EarlySignal {
  guint32 id = 0;
  std::string action;  // empty: closed
};

}  // namespace

struct Notifier::Impl {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  bool started = false;

  // Owned by the notifier's thread alone.
  GDBusConnection* conn = nullptr;
  guint actionSub = 0, closedSub = 0;
  bool markup = false;
  bool failing = false;           // the last call failed and was logged
  std::atomic<bool> live{false};  // the last call reached a server
  std::map<guint32, std::shared_ptr<Pending>> pending;
  // Signals that came while a question's id was not known yet; kept only then, so that an
  // answer to an old notification cannot be taken for one to a new one with the same id.
  std::deque<EarlySignal> early;
  int asking = 0;  // questions sent whose id has not come back

  ~Impl() {
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  // Runs `fn` on the notifier's thread.
  template <typename F>
  void invoke(F fn) {
    auto* heap = new F(std::move(fn));
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<F*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<F*>(data); });
  }

  // An asynchronous method call whose reply goes to `done(reply or nullptr, error text)`.
  template <typename F>
  void call(const char* method, GVariant* args, const GVariantType* replyType, F done) {
    auto* heap = new F(std::move(done));
    g_dbus_connection_call(
        conn, kBusName, kObjectPath, kInterface, method, args, replyType, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(kNotifyCallTimeout.count()), nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* f = static_cast<F*>(data);
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          (*f)(reply, reply == nullptr ? takeError(err) : std::string());
          if (reply != nullptr) g_variant_unref(reply);
          delete f;
        },
        heap);
  }

  void run() {
    g_main_context_push_thread_default(ctx);
    connectAndCheck();
    g_main_loop_run(loop);
    if (conn != nullptr) {
      g_dbus_connection_signal_unsubscribe(conn, actionSub);
      g_dbus_connection_signal_unsubscribe(conn, closedSub);
      // Calls still under way end with an error now, and their callbacks run below.
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
    }
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    for (auto& [id, p] : pending) p->finish(ConfirmAnswer::kUnavailable, "the daemon is stopping");
    pending.clear();
    if (conn != nullptr) g_object_unref(conn);
    conn = nullptr;
    g_main_context_pop_thread_default(ctx);
  }

  void connectAndCheck() {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr == nullptr || *addr == '\0') {
      logf(
          "[notify] desktop notifications unavailable: no session bus "
          "(DBUS_SESSION_BUS_ADDRESS is not set)");
      return;
    }
    GError* err = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        addr,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn == nullptr) {
      logf("[notify] desktop notifications unavailable: no session bus ({})", takeError(err));
      return;
    }
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    // The sender is not matched: the server's well-known name is not what its signals carry.
    actionSub = g_dbus_connection_signal_subscribe(conn, nullptr, kInterface, "ActionInvoked",
                                                   kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                   &Impl::onSignal, this, nullptr);
    closedSub = g_dbus_connection_signal_subscribe(conn, nullptr, kInterface, "NotificationClosed",
                                                   kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                   &Impl::onSignal, this, nullptr);
    askCapabilities([this](const std::vector<std::string>&, const std::string& error) {
      live = error.empty();
      if (!error.empty()) {
        failing = true;
        logf("[notify] desktop notifications unavailable: no notification server ({})", error);
      }
    });
  }

  // Reads the server's capabilities; `done(capabilities, error text)`.
  template <typename F>
  void askCapabilities(F done) {
    call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
         [this, done = std::move(done)](GVariant* reply, const std::string& error) mutable {
           std::vector<std::string> caps;
           if (reply != nullptr) {
             GVariantIter* it = nullptr;
             const gchar* cap = nullptr;
             g_variant_get(reply, "(as)", &it);
             while (g_variant_iter_next(it, "&s", &cap)) caps.emplace_back(cap);
             g_variant_iter_free(it);
             markup = false;
             for (const auto& c : caps) markup = markup || c == "body-markup";
           }
           done(caps, error);
         });
  }

  GVariant* notifyArgs(const DesktopNotice& n, bool withActions, int expireMs) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (withActions) {
      g_variant_builder_add(&actions, "s", kConfirmTypeAction);
      g_variant_builder_add(&actions, "s", "Type");
      g_variant_builder_add(&actions, "s", kConfirmRefuseAction);
      g_variant_builder_add(&actions, "s", "Refuse");
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("korvane"));
    // A question stays until it is answered or withdrawn.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(withActions ? 2 : 1));
    std::string body = n.body;
    if (markup) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = escaped;
      g_free(escaped);
    }
    return g_variant_new("(susssasa{sv}i)", "Korvane", 0u, "", n.summary.c_str(), body.c_str(),
                         &actions, &hints, expireMs);
  }

  void noteOutcome(const std::string& error) {
    live = error.empty();
    if (error.empty()) {
      failing = false;
    } else if (!failing) {
      failing = true;
      logf("[notify] notification failed: {}", error);
    }
  }

  void show(const DesktopNotice& n) {
    if (conn == nullptr) return;
    call("Notify", notifyArgs(n, false, -1), G_VARIANT_TYPE("(u)"),
         [this](GVariant*, const std::string& error) { noteOutcome(error); });
  }

  void ask(const DesktopNotice& n, std::shared_ptr<Pending> p, int waitMs) {
    if (conn == nullptr) {
      p->finish(ConfirmAnswer::kUnavailable, "no session bus");
      return;
    }
    askCapabilities(
        [this, n, p, waitMs](const std::vector<std::string>& caps, const std::string& error) {
          noteOutcome(error);
          if (!error.empty()) {
            p->finish(ConfirmAnswer::kUnavailable, "no notification server: " + error);
            return;
          }
          bool actions = false;
          for (const auto& c : caps) actions = actions || c == "actions";
          if (!actions) {
            p->finish(ConfirmAnswer::kUnavailable, "the notification server shows no buttons");
            return;
          }
          call("Notify", notifyArgs(n, true, waitMs), G_VARIANT_TYPE("(u)"),
               [this, p](GVariant* reply, const std::string& error) {
                 noteOutcome(error);
                 if (reply == nullptr) {
                   p->finish(ConfirmAnswer::kUnavailable, "notification failed: " + error);
                   return;
                 }
                 guint32 id = 0;
                 g_variant_get(reply, "(u)", &id);
                 bool abandoned = false;
                 {
                   std::lock_guard lock(p->mu);
                   p->id = id;
                   abandoned = p->abandoned;
                 }
                 if (abandoned) {
                   withdraw(id);
                   return;
                 }
                 for (auto it = early.begin(); it != early.end(); ++it) {
                   if (it->id != id) continue;
                   const EarlySignal e = *it;
                   early.erase(it);
                   answer(p, id, e.action);
                   return;
                 }
                 pending[id] = p;
               });
        });
  }

  void withdraw(guint32 id) {
    if (conn == nullptr || id == 0) return;
    pending.erase(id);
    call("CloseNotification", g_variant_new("(u)", id), nullptr,
         [](GVariant*, const std::string&) {});
  }

  // The person's answer to notification `id`: an action key, or empty when it was closed.
  void answer(const std::shared_ptr<Pending>& p, guint32 id, const std::string& action) {
    if (action == kConfirmTypeAction) {
      p->finish(ConfirmAnswer::kType, "chose Type");
    } else if (action.empty()) {
      p->finish(ConfirmAnswer::kRefuse, "dismissed the notification");
    } else {
      p->finish(ConfirmAnswer::kRefuse, "chose Refuse");
    }
    if (!action.empty()) withdraw(id);  // a server may keep it shown after the click
    pending.erase(id);
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    guint32 id = 0;
    std::string action;
    if (g_strcmp0(signal, "ActionInvoked") == 0) {
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
      const gchar* key = nullptr;
      g_variant_get(params, "(u&s)", &id, &key);
      action = key;
      if (action.empty()) action = kConfirmRefuseAction;  // an empty key is no "Type"
    } else {
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
      guint32 reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
    }
    const auto it = self->pending.find(id);
    if (it == self->pending.end()) {
      if (self->asking == 0) return;  // about a notification nobody waits for
      self->early.push_back(EarlySignal{id, action});
      if (self->early.size() > kEarlySignalsKept) self->early.pop_front();
      return;
    }
    self->answer(it->second, id, action);
  }
};

Notifier::Notifier() : impl_(std::make_unique<Impl>()) {}

Notifier::~Notifier() {
  if (impl_->started) {
    impl_->invoke([impl = impl_.get()] { g_main_loop_quit(impl->loop); });
    impl_->thread.join();
  }
}

void Notifier::start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

bool Notifier::listening() const { return impl_->live; }

void Notifier::post(DesktopNotice notice) {
  if (!impl_->started) return;
  impl_->invoke([impl = impl_.get(), n = std::move(notice)] { impl->show(n); });
}

ConfirmOutcome Notifier::confirm(const DesktopNotice& notice, std::chrono::milliseconds wait) {
  if (!impl_->started) return {ConfirmAnswer::kUnavailable, "desktop notifications are off"};
  auto p = std::make_shared<Pending>();
  const int waitMs = static_cast<int>(std::min<std::int64_t>(wait.count(), INT32_MAX));
  impl_->invoke([impl = impl_.get(), notice, p, waitMs] { impl->ask(notice, p, waitMs); });
  std::unique_lock lock(p->mu);
  if (p->cv.wait_for(lock, wait, [&] { return p->done; })) return p->outcome;
  p->abandoned = true;
  const guint32 id = p->id;
  lock.unlock();
  impl_->invoke([impl = impl_.get(), id] { impl->withdraw(id); });
  return {ConfirmAnswer::kNoAnswer, "no answer in time"};
}

}  // namespace korvane
