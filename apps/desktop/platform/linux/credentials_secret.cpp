// The credential store over the Secret Service (libsecret, D-Bus).
//
#include <libsecret/secret.h>

#include <utility>

#include "platform/credentials.hpp"
#include "platform/linux/backends.hpp"
#include "platform/sync.hpp"

namespace tolvera::platform {
namespace {

const SecretSchema kSchema = {"com.tolvera.desktop.Credential",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* q) : p(q) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  GObjectPtr(GObjectPtr&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~GObjectPtr() { reset(); }
  void reset() {
    if (p) g_object_unref(p);
    p = nullptr;
  }
};

struct ErrorPtr {
  GError* e = nullptr;
  ~ErrorPtr() {
    if (e) g_error_free(e);
  }
};

struct Attributes {
  GHashTable* table;
  explicit Attributes(const CredentialEntry& entry)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"),
                        const_cast<char*>(entry.service().c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"),
                        const_cast<char*>(entry.user().c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// No bus, no service on it, a closed connection or a locked keyring: the store is out of
// reach for this session, as opposed to failing on an operation.
bool is_access_error(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return true;
      default:
        return false;
    }
  }
  if (e->domain == G_IO_ERROR) return true;  // connecting or the connection itself failed
  return e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED;
}

std::string error_text(const GError* e) {
  std::string detail = e->message ? e->message : "unknown error";
  return is_access_error(e) ? credential_access_error(detail) : credential_failure(detail);
}

class SecretServiceStore final : public CredentialStore {
 protected:
  std::expected<std::optional<std::string>, std::string> read_bytes(
      const CredentialEntry& entry) override {
    MutexLock lock(mutex_);
    if (auto bus = ensure_session_bus(); !bus) return std::unexpected(bus.error());
    Attributes attrs(entry);
    ErrorPtr err;
    SecretValue* value =
        secret_service_lookup_sync(nullptr, &kSchema, attrs.table, nullptr, &err.e);
    if (err.e) return std::unexpected(error_text(err.e));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    std::string bytes(data ? data : "", data ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(bytes));
  }

  std::expected<void, std::string> write_bytes(const CredentialEntry& entry,
                                               std::string_view bytes) override {
    MutexLock lock(mutex_);
    if (auto bus = ensure_session_bus(); !bus) return std::unexpected(bus.error());
    Attributes attrs(entry);
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    ErrorPtr err;
    gboolean ok =
        secret_service_store_sync(nullptr, &kSchema, attrs.table, SECRET_COLLECTION_DEFAULT,
                                  entry.target().c_str(), value, nullptr, &err.e);
    secret_value_unref(value);
    if (!ok) {
      if (err.e) return std::unexpected(error_text(err.e));
      return std::unexpected(credential_failure("the secret could not be stored"));
    }
    return {};
  }

  std::expected<bool, std::string> delete_entry(const CredentialEntry& entry) override {
    MutexLock lock(mutex_);
    if (auto bus = ensure_session_bus(); !bus) return std::unexpected(bus.error());
    Attributes attrs(entry);
    ErrorPtr err;
    gboolean removed = secret_service_clear_sync(nullptr, &kSchema, attrs.table, nullptr, &err.e);
    if (err.e) return std::unexpected(error_text(err.e));
    return removed != FALSE;
  }

 private:
  // libsecret always talks over GLib's shared session-bus connection. By default that
  // connection ends the whole process when the bus goes away; the credential store must
  // never do that, so the flag is cleared before libsecret sees the connection. A
  // connection that has closed (the bus restarted) is dropped together with libsecret's
  // cached service, so the next call reaches the current bus.
  std::expected<void, std::string> ensure_session_bus() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      ErrorPtr err;
      GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.e));
      if (!bus.p) {
        return std::unexpected(credential_access_error(err.e ? err.e->message : "no session bus"));
      }
      g_dbus_connection_set_exit_on_close(bus.p, FALSE);
      if (!g_dbus_connection_is_closed(bus.p)) return {};
      bus.reset();
      secret_service_disconnect();
    }
    return std::unexpected(credential_access_error("the session bus connection is closed"));
  }

  Mutex mutex_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace tolvera::platform
