// The keychain on Linux: the Secret Service, one bounded read on a private
// bus connection per search (secret_service_read.h says why).
//
// Threading: synchronous on the calling thread; the last failure's text is
// kept per thread until the bridge asks for it.

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "addons/keychain-bridge/keychain.h"
#include "addons/keychain-bridge/secret_service_read.h"

namespace keychain {
namespace {

using secret_service::ReadResult;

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

// The last failed search on this thread: its status and its text.
thread_local SearchStatus lastFailure;
thread_local std::string lastFailureText;

class SecretServiceKeychain final : public Services {
 public:
  char* allocate(size_t size) override { return static_cast<char*>(std::malloc(size)); }
  void deallocate(char* memory) override { std::free(memory); }

  Object* createString(const char* bytes, size_t length) override {
    // Attributes travel as NUL-terminated UTF-8: text with a NUL inside would
    // silently match a shorter name, so it is refused like invalid UTF-8, and
    // so is text longer than the bus can carry (the bus would drop the
    // connection over it).
    if (length > secret_service::kMaxAttributeBytes) return nullptr;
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
    if (q == nullptr) {
      return {SearchStatus::Kind::failed, G_IO_ERROR_INVALID_ARGUMENT,
              g_quark_to_string(G_IO_ERROR)};
    }
    ReadResult read = secret_service::readPassword(q->service, q->account);
    switch (read.kind) {
      case ReadResult::Kind::found:
        *result = new Data(std::move(read.secret));
        return {SearchStatus::Kind::found};
      case ReadResult::Kind::missing:
        return {SearchStatus::Kind::itemNotFound};
      case ReadResult::Kind::failed:
        break;
    }
    lastFailure = {SearchStatus::Kind::failed, read.code, read.domain};
    lastFailureText = std::move(read.text);
    return lastFailure;
  }

  bool dataBytes(Object* object, const char** bytes, size_t* length) override {
    auto* d = dynamic_cast<Data*>(object);
    if (d == nullptr) return false;
    *bytes = d->bytes.data();
    *length = d->bytes.size();
    return true;
  }

  Object* copyErrorMessage(const SearchStatus& status) override {
    if (status.kind != SearchStatus::Kind::failed || status.code != lastFailure.code ||
        std::strcmp(status.domain, lastFailure.domain) != 0 || lastFailureText.empty()) {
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
