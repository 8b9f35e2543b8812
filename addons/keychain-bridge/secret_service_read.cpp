// The search by D-Bus paths is libsecret's one way to tell locked items from
// missing ones without unlocking them; libsecret files it under its
// "unstable" functions, which have to be asked for by name.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include "addons/keychain-bridge/secret_service_read.h"

#include <libsecret/secret.h>

#include <cassert>
#include <thread>

namespace keychain::secret_service {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

// The main context one read runs its asynchronous calls on, with the read's
// deadline: when it passes, the read's cancellable is cancelled and every
// call still under way ends at once with an error.
//
// Threading: the thread that made it, which it is the default context of
// while it lives; checked wherever it runs the context.
class ReadLoop {
 public:
  explicit ReadLoop(std::chrono::milliseconds bound)
      : bound_(bound),
        context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(g_timeout_source_new(static_cast<guint>(bound.count()))) {
    g_main_context_push_thread_default(context_);
    g_source_set_callback(deadline_, &ReadLoop::expire, this, nullptr);
    g_source_attach(deadline_, context_);
  }

  ~ReadLoop() {
    assert(onOwnThread());
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    drain();
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }

  ReadLoop(const ReadLoop&) = delete;
  ReadLoop& operator=(const ReadLoop&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  std::chrono::milliseconds bound() const { return bound_; }
  bool expired() const { return expired_; }

  // Starts one asynchronous call, handing it the callback and its data, and
  // runs this context until the call completes. The caller owns the result.
  template <typename Start>
  [[nodiscard]] GAsyncResult* await(Start start) {
    assert(onOwnThread());
    GAsyncResult* result = nullptr;
    start(&ReadLoop::complete, &result);
    while (result == nullptr) g_main_context_iteration(context_, TRUE);
    return result;
  }

 private:
  // Runs what is already due, such as the callbacks a closing connection or
  // a dropped proxy leaves behind, so that none of them outlives the read.
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  static void complete(GObject*, GAsyncResult* result, gpointer slot) {
    *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
  }

  static gboolean expire(gpointer self) {
    auto* loop = static_cast<ReadLoop*>(self);
    loop->expired_ = true;
    g_cancellable_cancel(loop->cancellable_);
    return G_SOURCE_REMOVE;
  }

  bool onOwnThread() const { return std::this_thread::get_id() == owner_; }

  const std::thread::id owner_ = std::this_thread::get_id();
  const std::chrono::milliseconds bound_;
  GMainContext* const context_;
  GCancellable* const cancellable_;
  GSource* const deadline_;
  bool expired_ = false;
};

ReadResult failure(const char* domain, int32_t code, const char* text) {
  ReadResult result;
  result.kind = ReadResult::Kind::failed;
  result.domain = domain;
  result.code = code;
  g_autofree gchar* valid = g_utf8_make_valid(text != nullptr ? text : "", -1);
  result.text = valid;
  return result;
}

ReadResult failure(const ReadLoop& loop, const GError* error) {
  if (loop.expired()) {
    g_autofree gchar* text = g_strdup_printf("The Secret Service did not answer within %lld ms",
                                             static_cast<long long>(loop.bound().count()));
    return failure(g_quark_to_string(G_IO_ERROR), G_IO_ERROR_TIMED_OUT, text);
  }
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    return failure(g_quark_to_string(SECRET_ERROR), SECRET_ERROR_IS_LOCKED,
                   "The collection holding the item is locked");
  }
  return failure(g_quark_to_string(error->domain), error->code, error->message);
}

// The process's shared session bus connection, which libsecret's service
// object uses as well, with exit-on-close turned off before libsecret gets
// it: GDBus would otherwise raise SIGTERM in the host when the bus drops
// the connection. Null with *error set when there is none.
GDBusConnection* connect(ReadLoop& loop, GError** error) {
  g_autoptr(GAsyncResult) got = loop.await([&](GAsyncReadyCallback done, gpointer data) {
    g_bus_get(G_BUS_TYPE_SESSION, loop.cancellable(), done, data);
  });
  GDBusConnection* bus = g_bus_get_finish(got, error);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// A service object of this read's own (not libsecret's cached one, whose
// proxy would stay bound to a daemon that has since restarted). libsecret
// always builds it on the shared session connection.
SecretService* openService(ReadLoop& loop, GError** error) {
  const auto flags = static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                  G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
  g_autoptr(GAsyncResult) made = loop.await([&](GAsyncReadyCallback done, gpointer data) {
    g_async_initable_new_async(SECRET_TYPE_SERVICE, G_PRIORITY_DEFAULT, loop.cancellable(), done,
                               data, "g-bus-type", G_BUS_TYPE_SESSION, "g-name", kBusName,
                               "g-object-path", kServicePath, "g-interface-name", kServiceInterface,
                               "g-flags", flags, "g-default-timeout",
                               static_cast<gint>(loop.bound().count()), nullptr);
  });
  g_autoptr(GObject) source = g_async_result_get_source_object(made);
  GObject* service = g_async_initable_new_finish(G_ASYNC_INITABLE(source), made, error);
  return service != nullptr ? SECRET_SERVICE(service) : nullptr;
}

ReadResult fetch(ReadLoop& loop, SecretService* secrets, const char* path) {
  g_autoptr(GAsyncResult) fetched = loop.await([&](GAsyncReadyCallback done, gpointer data) {
    secret_service_get_secret_for_dbus_path(secrets, path, loop.cancellable(), done, data);
  });
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretValue) value =
      secret_service_get_secret_for_dbus_path_finish(secrets, fetched, &error);
  if (error != nullptr) return failure(loop, error);
  // An item deleted between the search and the fetch is missing.
  if (value == nullptr) return {};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  ReadResult found;
  found.kind = ReadResult::Kind::found;
  found.secret.assign(bytes, length);
  return found;
}

ReadResult lookUp(ReadLoop& loop, const std::string& service, const std::string& account) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(SecretService) secrets = openService(loop, &error);
  if (secrets == nullptr) return failure(loop, error);
  // The service object's connection is the shared one this read holds, so
  // exit-on-close is off on it already; turning it off again makes sure of
  // it for the only connection libsecret uses for a read.
  g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(secrets)), FALSE);

  g_autoptr(GHashTable) attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  g_autoptr(GAsyncResult) searched = loop.await([&](GAsyncReadyCallback done, gpointer data) {
    secret_service_search_for_dbus_paths(secrets, nullptr, attributes, loop.cancellable(), done,
                                         data);
  });
  g_auto(GStrv) unlocked = nullptr;
  g_auto(GStrv) locked = nullptr;
  if (!secret_service_search_for_dbus_paths_finish(secrets, searched, &unlocked, &locked, &error)) {
    return failure(loop, error);
  }
  if (unlocked != nullptr && unlocked[0] != nullptr) {
    return fetch(loop, secrets, unlocked[0]);
  }
  if (locked != nullptr && locked[0] != nullptr) {
    g_autoptr(GError) isLocked = g_error_new_literal(SECRET_ERROR, SECRET_ERROR_IS_LOCKED, "");
    return failure(loop, isLocked);
  }
  return {};
}

}  // namespace

ReadResult readPassword(const std::string& service, const std::string& account,
                        std::chrono::milliseconds bound) {
  ReadLoop loop(bound);
  g_autoptr(GError) error = nullptr;
  GDBusConnection* bus = connect(loop, &error);
  if (bus == nullptr) return failure(loop, error);
  ReadResult result = lookUp(loop, service, account);
  g_object_unref(bus);
  return result;
}

}  // namespace keychain::secret_service
