// The keychain on Linux: the Secret Service (gnome-keyring, KWallet, ...)
// through libsecret. A generic password is the item whose attributes
// "service" and "account" match, whatever schema stored it.
//
// Threading: synchronous on the calling thread; the last failure's text is
// kept per thread until the bridge asks for it.

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "addons/keychain-bridge/keychain.h"

namespace keychain {
namespace {

struct Text : Object {
  explicit Text(std::string v) : value(std::move(v)) {}
  std::string value;
};

struct Query : Object {
  Query(std::string s, std::string a) : service(std::move(s)), account(std::move(a)) {}
  std::string service;
  std::string account;
};

struct Data : Object {
  explicit Data(std::string v) : bytes(std::move(v)) {}
  std::string bytes;
};

// Items stored by any tool (secret-tool, other keychain libraries) carry
// their own schema name, so the name is not matched.
const SecretSchema kGenericPassword = {"org.freedesktop.Secret.Generic",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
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

// The text of the last failed search on this thread, with its code.
thread_local std::string lastFailureText;
thread_local int32_t lastFailureCode = 0;

class SecretServiceKeychain final : public Services {
 public:
  char* allocate(size_t size) override { return static_cast<char*>(std::malloc(size)); }
  void deallocate(char* memory) override { std::free(memory); }

  Object* createString(const char* bytes, size_t length) override {
    // Attributes travel as NUL-terminated UTF-8: text with a NUL inside would
    // silently match a shorter name, so it is refused like invalid UTF-8.
    if (std::memchr(bytes, '\0', length) != nullptr) return nullptr;
    if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) return nullptr;
    return new Text(std::string(bytes, length));
  }

  Object* createQuery(Object* service, Object* account) override {
    auto* s = dynamic_cast<Text*>(service);
    auto* a = dynamic_cast<Text*>(account);
    if (s == nullptr || a == nullptr) return nullptr;
    return new Query(s->value, a->value);
  }

  SearchStatus copyMatching(Object* query, Object** result) override {
    *result = nullptr;
    auto* q = dynamic_cast<Query*>(query);
    if (q == nullptr) return {SearchStatus::Kind::failed, 0};
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kGenericPassword, nullptr, &error,
                                                            "service", q->service.c_str(),
                                                            "account", q->account.c_str(), nullptr);
    if (error != nullptr) {
      lastFailureText = error->message != nullptr ? error->message : "";
      lastFailureCode = error->code;
      SearchStatus status{SearchStatus::Kind::failed, error->code};
      g_error_free(error);
      if (value != nullptr) secret_value_unref(value);
      return status;
    }
    if (value == nullptr) return {SearchStatus::Kind::itemNotFound, 0};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    *result = new Data(std::string(bytes, length));
    secret_value_unref(value);
    return {SearchStatus::Kind::found, 0};
  }

  bool dataBytes(Object* object, const char** bytes, size_t* length) override {
    auto* d = dynamic_cast<Data*>(object);
    if (d == nullptr) return false;
    *bytes = d->bytes.data();
    *length = d->bytes.size();
    return true;
  }

  Object* copyErrorMessage(const SearchStatus& status) override {
    if (status.kind != SearchStatus::Kind::failed || status.code != lastFailureCode ||
        lastFailureText.empty()) {
      return nullptr;
    }
    return new Text(lastFailureText);
  }

  bool getCString(Object* string, char* buffer, size_t size) override {
    auto* t = dynamic_cast<Text*>(string);
    if (t == nullptr || t->value.size() + 1 > size) return false;
    std::memcpy(buffer, t->value.c_str(), t->value.size() + 1);
    return true;
  }

  void release(Object* object) override { delete object; }
};

}  // namespace

Services& services() {
  static SecretServiceKeychain instance;
  return instance;
}

}  // namespace keychain
