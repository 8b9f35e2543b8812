#pragma once

#include <cstddef>
#include <cstdint>

// The keychain as the bridge reaches it: the generic-password search and the
// few string, data and memory calls around it, one call at a time. Every
// object handed out belongs to the caller, who gives it back with release().
//
// Threading: called on the JavaScript thread that calls readGenericPassword;
// an implementation keeps no state that another call could observe.
namespace keychain {

// A string, a query, item data or a message text of the keychain.
struct Object {
  virtual ~Object() = default;
};

// How one search ended. For a failure, `code` is the keychain's own status
// and `domain` names whose code it is: "OSStatus" for the macOS keychain, a
// GLib error domain ("secret-error", "g-io-error-quark", ...) for the Secret
// Service. The domain is static text.
struct SearchStatus {
  enum class Kind { found, itemNotFound, failed };
  Kind kind = Kind::found;
  int32_t code = 0;
  const char* domain = "OSStatus";
};

class Services {
 public:
  virtual ~Services() = default;

  // Memory for copying one JavaScript argument; null when none is left.
  virtual char* allocate(size_t size) = 0;
  virtual void deallocate(char* memory) = 0;

  // A keychain string from UTF-8 bytes; null when the bytes cannot be one.
  virtual Object* createString(const char* bytes, size_t length) = 0;

  // The query for one generic password found by service and account, asking
  // for the item's data and at most one match; null when it cannot be built.
  // The strings stay the caller's.
  virtual Object* createQuery(Object* service, Object* account) = 0;

  // Runs the query. On `found`, *result is the item's data (or, should the
  // keychain misbehave, something else or nothing); on a failure it may still
  // hold an object the caller releases.
  virtual SearchStatus copyMatching(Object* query, Object** result) = 0;

  // True when the object is item data; then *bytes and *length describe it.
  virtual bool dataBytes(Object* object, const char** bytes, size_t* length) = 0;

  // The keychain's own text for a failure, or null when it has none.
  virtual Object* copyErrorMessage(const SearchStatus& status) = 0;

  // Copies a string as NUL-terminated UTF-8 into buffer; false when it does
  // not fit in size bytes (or the object is not a string).
  virtual bool getCString(Object* string, char* buffer, size_t size) = 0;

  virtual void release(Object* object) = 0;
};

// The implementation this build was linked with: the Secret Service in the
// product, the simulated keychain in the test build.
Services& services();

}  // namespace keychain
