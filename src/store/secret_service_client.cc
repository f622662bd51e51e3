#include "store/secret_service_client.h"

#define SECRET_API_SUBJECT_TO_CHANGE  // the object-path calls (stable in practice since 0.7)
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

namespace korvane {

namespace {

// libsecret's service proxy always takes the process-wide shared session-bus connection,
// which is kept for the life of the process and ends the process when the bus goes away.
// This subclass makes the proxy use the connection it is given instead, so every keyring
// call can own a private connection and close it when done.
struct PrivateBusService {
  SecretService parent;
};
struct PrivateBusServiceClass {
  SecretServiceClass parentClass;
};

GObjectClass* privateBusServiceParent = nullptr;

GObject* privateBusServiceConstructor(GType type, guint n, GObjectConstructParam* params) {
  GObject* obj = privateBusServiceParent->constructor(type, n, params);
  // The parent's constructor asks for the shared session bus; take that back so the
  // "g-connection" given at construction is used.
  g_object_set(obj, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
  return obj;
}

void privateBusServiceClassInit(gpointer klass, gpointer /*data*/) {
  privateBusServiceParent = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
  G_OBJECT_CLASS(klass)->constructor = privateBusServiceConstructor;
}

GType privateBusServiceType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(PrivateBusServiceClass);
    info.class_init = privateBusServiceClassInit;
    info.instance_size = sizeof(PrivateBusService);
    return g_type_register_static(SECRET_TYPE_SERVICE, "KorvanePrivateBusSecretService", &info,
                                  GTypeFlags(0));
  }();
  return type;
}

std::string takeGError(GError* err, std::string_view fallback) {
  std::string text =
      err != nullptr && err->message != nullptr ? err->message : std::string(fallback);
  if (err != nullptr) g_error_free(err);
  return text;
}

// The session bus address, without ever launching a bus: an autolaunched bus would hold no
// keyring and would outlive the daemon.
Result<std::string> sessionBusAddress() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return std::string(env);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    const std::string sock = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      gchar* escaped = g_dbus_address_escape_value(sock.c_str());
      std::string addr = std::string("unix:path=") + escaped;
      g_free(escaped);
      return addr;
    }
  }
  return fail(Error("no session bus: DBUS_SESSION_BUS_ADDRESS is not set"));
}

GVariant* attributesVariant(const SecretAttributes& attrs) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : attrs) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

struct SecretServiceClient::State {
  GMainContext* context = nullptr;  // libsecret's follow-up work runs here, never elsewhere
  GDBusConnection* conn = nullptr;
  SecretService* service = nullptr;

  State() {
    context = g_main_context_new();
    g_main_context_push_thread_default(context);
  }

  void drain() const {
    while (g_main_context_iteration(context, FALSE)) {
    }
  }

  ~State() {
    if (service != nullptr) {
      // Close the session at the service, then drop the proxy.
      const gchar* session = secret_service_get_session_dbus_path(service);
      if (session != nullptr && conn != nullptr) {
        GVariant* r =
            g_dbus_connection_call_sync(conn, g_dbus_proxy_get_name(G_DBUS_PROXY(service)), session,
                                        "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
        if (r != nullptr) g_variant_unref(r);
      }
      g_object_unref(service);
    }
    drain();
    if (conn != nullptr) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      drain();
      g_object_unref(conn);
    }
    drain();
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const gchar* busName() const { return g_dbus_proxy_get_name(G_DBUS_PROXY(service)); }
};

SecretServiceClient::SecretServiceClient(std::unique_ptr<State> s) : s_(std::move(s)) {}
SecretServiceClient::~SecretServiceClient() = default;

Result<std::unique_ptr<SecretServiceClient>> SecretServiceClient::open() {
  auto addr = sessionBusAddress();
  if (!addr) return fail(addr.error());
  auto state = std::make_unique<State>();
  GError* err = nullptr;
  state->conn = g_dbus_connection_new_for_address_sync(
      addr->c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (state->conn == nullptr) {
    return fail(errorf("connect session bus: {}", takeGError(err, "unknown error")));
  }
  // Opening the session negotiates transport encryption where the service offers it, and
  // falls back to a plain session where it does not.
  state->service = static_cast<SecretService*>(
      g_initable_new(privateBusServiceType(), nullptr, &err, "flags", SECRET_SERVICE_OPEN_SESSION,
                     "g-connection", state->conn, nullptr));
  if (state->service == nullptr) {
    return fail(errorf("open secret service: {}", takeGError(err, "unknown error")));
  }
  return std::unique_ptr<SecretServiceClient>(new SecretServiceClient(std::move(state)));
}

std::string SecretServiceClient::chooseCollection() {
  GVariant* cols = g_dbus_proxy_get_cached_property(G_DBUS_PROXY(s_->service), "Collections");
  bool hasLogin = false;
  if (cols != nullptr) {
    if (g_variant_is_of_type(cols, G_VARIANT_TYPE("ao"))) {
      GVariantIter it;
      g_variant_iter_init(&it, cols);
      const gchar* path = nullptr;
      while (g_variant_iter_next(&it, "&o", &path)) {
        if (secretLoginCollectionPath == path) hasLogin = true;
      }
    }
    g_variant_unref(cols);
  }
  return std::string(hasLogin ? secretLoginCollectionPath : secretDefaultAliasPath);
}

Status SecretServiceClient::unlock(const std::string& path) {
  const gchar* paths[] = {path.c_str(), nullptr};
  gchar** unlocked = nullptr;
  GError* err = nullptr;
  const gint n =
      secret_service_unlock_dbus_paths_sync(s_->service, paths, nullptr, &unlocked, &err);
  if (n < 0 || err != nullptr) {
    if (unlocked != nullptr) g_strfreev(unlocked);
    return fail(errorf("unlock {}: {}", path, takeGError(err, "unknown error")));
  }
  // An alias comes back under the path of the collection it names.
  const bool ok = unlocked != nullptr && g_strv_length(unlocked) == 1 &&
                  (path == secretDefaultAliasPath || path == unlocked[0]);
  if (unlocked != nullptr) g_strfreev(unlocked);
  if (!ok) return fail(errorf("failed to unlock correct collection '{}'", path));
  return {};
}

Result<std::optional<std::string>> SecretServiceClient::findItem(const std::string& collection,
                                                                 const SecretAttributes& attrs) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      s_->conn, s_->busName(), collection.c_str(), "org.freedesktop.Secret.Collection",
      "SearchItems", g_variant_new("(@a{ss})", attributesVariant(attrs)), G_VARIANT_TYPE("(ao)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (r == nullptr) return fail(errorf("search items: {}", takeGError(err, "unknown error")));
  std::optional<std::string> first;
  GVariant* list = g_variant_get_child_value(r, 0);
  if (g_variant_n_children(list) > 0) {
    const gchar* p = nullptr;
    g_variant_get_child(list, 0, "&o", &p);
    first = std::string(p);
  }
  g_variant_unref(list);
  g_variant_unref(r);
  return first;
}

Result<SecretBytes> SecretServiceClient::readSecret(const std::string& item) {
  GError* err = nullptr;
  SecretValue* v =
      secret_service_get_secret_for_dbus_path_sync(s_->service, item.c_str(), nullptr, &err);
  if (v == nullptr) {
    // No value and no error means the item is still locked: a failure, not a missing item.
    if (err == nullptr) return fail(errorf("read {}: item is locked", item));
    return fail(errorf("read {}: {}", item, takeGError(err, "unknown error")));
  }
  gsize len = 0;
  const gchar* data = secret_value_get(v, &len);
  SecretBytes out(ByteView(reinterpret_cast<const std::uint8_t*>(data), len));
  secret_value_unref(v);  // libsecret keeps values in memory it wipes on release
  return out;
}

Status SecretServiceClient::createItem(const std::string& collection, const std::string& label,
                                       const SecretAttributes& attrs, const SecretBytes& value,
                                       const std::string& contentType) {
  GHashTable* props = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                            reinterpret_cast<GDestroyNotify>(g_variant_unref));
  g_hash_table_insert(props, const_cast<gchar*>("org.freedesktop.Secret.Item.Label"),
                      g_variant_ref_sink(g_variant_new_string(label.c_str())));
  g_hash_table_insert(props, const_cast<gchar*>("org.freedesktop.Secret.Item.Attributes"),
                      g_variant_ref_sink(attributesVariant(attrs)));
  SecretValue* v = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                    static_cast<gssize>(value.size()), contentType.c_str());
  GError* err = nullptr;
  gchar* path = secret_service_create_item_dbus_path_sync(
      s_->service, collection.c_str(), props, v, SECRET_ITEM_CREATE_REPLACE, nullptr, &err);
  secret_value_unref(v);
  g_hash_table_unref(props);
  if (path == nullptr) return fail(errorf("create item: {}", takeGError(err, "unknown error")));
  g_free(path);
  return {};
}

}  // namespace korvane
