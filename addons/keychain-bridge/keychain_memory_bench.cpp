// How much heap a keychain lookup keeps for the rest of the process, and how
// long it takes, measured side by side against the private Secret Service of
// run-with-secret-service.sh:
//   run-with-secret-service.sh keychain_memory_bench [LOOKUPS]
// Each way is warmed up, then run LOOKUPS times (default 4000); the growth of
// the heap in use (mallinfo2) divided by LOOKUPS is what one lookup keeps.
//   bridge          the bridge's own lookup: a bounded read with a service
//                   object of its own (libsecret finds and decodes the item)
//   cached service  libsecret's lookup on one service object kept for all
//                   lookups (what libsecret's password functions do)
//   search only     libsecret's search for the item's path, no secret fetched
//   raw fetch       the same D-Bus calls made directly, the reply dropped
//                   undecoded
#define SECRET_WITH_UNSTABLE 1
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "addons/keychain-bridge/keychain.h"

namespace {

constexpr const char* kService = "ostrel-memory-bench";
constexpr const char* kAccount = "alice";
constexpr int kWarmUp = 50;

// The bench item's attributes, as the bridge searches for them (no schema).
GHashTable* itemAttributes() {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(kAccount));
  return attributes;
}

bool bridgeLookup() {
  keychain::Services& kc = keychain::services();
  keychain::Object* service = kc.createString(kService, std::strlen(kService));
  keychain::Object* account = kc.createString(kAccount, std::strlen(kAccount));
  keychain::Object* query = kc.createQuery(service, account);
  keychain::Object* result = nullptr;
  const bool found = kc.copyMatching(query, &result).kind == keychain::SearchStatus::Kind::found;
  for (keychain::Object* object : {service, account, query, result}) {
    if (object != nullptr) kc.release(object);
  }
  return found;
}

// The unlocked paths of the bench's item; the caller frees them.
gchar** searchPaths(SecretService* secrets) {
  GHashTable* attributes = itemAttributes();
  gchar** unlocked = nullptr;
  secret_service_search_for_dbus_paths_sync(secrets, nullptr, attributes, nullptr, &unlocked,
                                            nullptr, nullptr);
  g_hash_table_unref(attributes);
  return unlocked;
}

bool searchOnly(SecretService* secrets) {
  gchar** paths = searchPaths(secrets);
  const bool found = paths != nullptr && paths[0] != nullptr;
  g_strfreev(paths);
  return found;
}

bool rawFetch(SecretService* secrets) {
  gchar** paths = searchPaths(secrets);
  const bool found = paths != nullptr && paths[0] != nullptr;
  if (found) {
    GVariant* reply = g_dbus_proxy_call_sync(
        G_DBUS_PROXY(secrets), "GetSecrets",
        g_variant_new("(^aoo)", paths, secret_service_get_session_dbus_path(secrets)),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
  g_strfreev(paths);
  return found;
}

bool cachedLookup(SecretService* secrets) {
  GHashTable* attributes = itemAttributes();
  SecretValue* value = secret_service_lookup_sync(secrets, nullptr, attributes, nullptr, nullptr);
  g_hash_table_unref(attributes);
  if (value != nullptr) secret_value_unref(value);
  return value != nullptr;
}

// Prints the bytes of heap one call keeps and the time one call takes, or
// "failed" when a call failed.
void measure(const char* name, int calls, const std::function<bool()>& call) {
  for (int i = 0; i < kWarmUp; ++i) call();
  const size_t before = mallinfo2().uordblks;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call()) {
      std::printf("  %-15s failed\n", name);
      return;
    }
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  const size_t after = mallinfo2().uordblks;
  std::printf("  %-15s %8.1f %8.0f\n", name,
              (static_cast<double>(after) - static_cast<double>(before)) / calls,
              took.count() / calls);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 4000;
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (secrets == nullptr) {
    std::fprintf(stderr, "no Secret Service: %s\n", error->message);
    return 1;
  }
  GHashTable* attributes = itemAttributes();
  SecretValue* secret = secret_value_new("secret", -1, "text/plain");
  const bool stored =
      secret_service_store_sync(secrets, nullptr, attributes, SECRET_COLLECTION_DEFAULT,
                                "memory bench", secret, nullptr, &error);
  secret_value_unref(secret);
  g_hash_table_unref(attributes);
  if (!stored) {
    std::fprintf(stderr, "cannot store the bench item: %s\n", error->message);
    return 1;
  }
  std::printf("session algorithm: %s\n", secret_service_get_session_algorithms(secrets));
  std::printf("per lookup over %d lookups:  bytes kept  microseconds\n", calls);
  measure("bridge", calls, bridgeLookup);
  measure("cached service", calls, [&] { return cachedLookup(secrets); });
  measure("search only", calls, [&] { return searchOnly(secrets); });
  measure("raw fetch", calls, [&] { return rawFetch(secrets); });
  g_object_unref(secrets);
  return 0;
}
