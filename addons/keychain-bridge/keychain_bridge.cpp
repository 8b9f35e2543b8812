// ostrel-keychain-bridge-macos: reads one generic password, found by service
// and account, and hands its data to JavaScript as a string.
//
// Threading: everything runs synchronously on the calling JavaScript thread;
// the module keeps no state between calls.

#include <node_api.h>

#include <cstdio>

#include "addons/keychain-bridge/keychain.h"
#include "addons/node_module.h"

#ifdef OSTREL_ADDON_TEST
#include "addons/keychain-bridge/keychain_sim.h"
#endif

namespace {

using keychain::Object;
using keychain::SearchStatus;

// Bounds the argument error messages; snprintf truncates a long argument name to fit rather than
// writing past the buffer.
constexpr size_t kArgumentMessageSize = 128;
// Holds the fixed prefix, up to 255 bytes of keychain text, the domain and the code; snprintf cuts
// off whatever does not fit.
constexpr size_t kKeychainMessageSize = 320;
// getCString refuses a text that needs more than this many bytes with its NUL, and the message
// then falls back to domain and code alone.
constexpr size_t kSystemTextSize = 256;

// Turns one JavaScript argument into a new keychain string, or throws and
// returns null. The caller releases the string.
Object* copy_cfstring_arg(napi_env env, napi_value value, const char* name) {
  keychain::Services& kc = keychain::services();
  napi_valuetype type;
  // When napi_typeof itself fails, the function returns null without throwing an error of its own.
  if (napi_typeof(env, value, &type) != napi_ok) return nullptr;
  if (type != napi_string) {
    char message[kArgumentMessageSize];
    snprintf(message, sizeof message, "аргумент '%s' должен быть строкой", name);
    napi_throw_type_error(env, nullptr, message);
    return nullptr;
  }
  size_t length = 0;
  // With a null buffer, N-API only reports the string's UTF-8 length in bytes without the NUL; for
  // example, "é" gives 2.
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return nullptr;
  // The extra byte is for the NUL that N-API writes. Every path below gives the buffer back, so
  // liveAllocations in the test build ends where it began.
  char* bytes = kc.allocate(length + 1);
  if (bytes == nullptr) {
    napi_throw_error(env, nullptr, "не хватило памяти на аргумент запроса к связке ключей");
    return nullptr;
  }
  size_t copied = 0;
  // The string is copied this time, and `copied` excludes the NUL, so createString gets exactly
  // the text's bytes.
  if (napi_get_value_string_utf8(env, value, bytes, length + 1, &copied) != napi_ok) {
    kc.deallocate(bytes);
    return nullptr;
  }
  Object* string = kc.createString(bytes, copied);
  // The buffer is freed whether or not a string was made; both implementations shown keep their
  // own std::string copy of the text.
  kc.deallocate(bytes);
  if (string == nullptr) {
    char message[kArgumentMessageSize];
    snprintf(message, sizeof message, "аргумент '%s' не переводится в CFString", name);
    napi_throw_error(env, nullptr, message);
    return nullptr;
  }
  return string;
}

// Throws an Error carrying the keychain's own text when there is one and it fits; otherwise only
// domain and code, e.g. domain "OSStatus" and code -1 give "… (OSStatus -1)".
void throw_keychain_error(napi_env env, const SearchStatus& status) {
  keychain::Services& kc = keychain::services();
  char message[kKeychainMessageSize];
  char text[kSystemTextSize];
  Object* systemText = kc.copyErrorMessage(status);
  // A text that is present but does not fit still takes the else branch; it is released below
  // either way.
  if (systemText != nullptr && kc.getCString(systemText, text, sizeof text)) {
    snprintf(message, sizeof message, "связка ключей отказала: %s (%s %d)", text, status.domain,
             static_cast<int>(status.code));
  } else {
    snprintf(message, sizeof message, "связка ключей отказала (%s %d)", status.domain,
             static_cast<int>(status.code));
  }
  // Released only after snprintf has copied its text into `message`.
  if (systemText != nullptr) kc.release(systemText);
  napi_throw_error(env, nullptr, message);
}

// readGenericPassword(service, account) returns the item's data as a string, null when no item
// matches, and throws on every other failure.
napi_value read_generic_password(napi_env env, napi_callback_info info) {
  keychain::Services& kc = keychain::services();
  // argc goes in as the capacity of argv and comes back as the count actually passed; arguments
  // after the second are ignored.
  size_t argc = 2;
  napi_value argv[2];
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) return nullptr;
  if (argc < 2) {
    napi_throw_type_error(env, nullptr, "нужны два аргумента: service, account");
    return nullptr;
  }
  Object* service = copy_cfstring_arg(env, argv[0], "service");
  if (service == nullptr) return nullptr;
  Object* account = copy_cfstring_arg(env, argv[1], "account");
  // The service string is already made, so it is given back before returning.
  if (account == nullptr) {
    kc.release(service);
    return nullptr;
  }

  // The query does not take over the strings, so both are released right after it is built,
  // whether or not it was built.
  Object* query = kc.createQuery(service, account);
  kc.release(service);
  kc.release(account);
  if (query == nullptr) {
    napi_throw_error(env, nullptr, "не удалось собрать запрос к связке ключей");
    return nullptr;
  }

  Object* result = nullptr;
  SearchStatus status = kc.copyMatching(query, &result);
  kc.release(query);

  // A missing item is an ordinary answer, JavaScript null, not an exception; any object the search
  // left is still released.
  if (status.kind == SearchStatus::Kind::itemNotFound) {
    if (result != nullptr) kc.release(result);
    napi_value null;
    napi_get_null(env, &null);
    return null;
  }
  if (status.kind == SearchStatus::Kind::failed) {
    if (result != nullptr) kc.release(result);
    throw_keychain_error(env, status);
    return nullptr;
  }

  const char* bytes = nullptr;
  size_t length = 0;
  // Even on `found`, the result may be null or something other than item data, so it is checked
  // before its bytes are read.
  if (result != nullptr && kc.dataBytes(result, &bytes, &length)) {
    napi_value text;
    // An empty item passes a literal, so no possibly null data pointer reaches N-API. N-API copies
    // the bytes into the new string, which is why `result` can be released next.
    napi_status made = napi_create_string_utf8(env, length == 0 ? "" : bytes, length, &text);
    kc.release(result);
    // When the string could not be created, this returns null without throwing an error of its
    // own.
    return made == napi_ok ? text : nullptr;
  }
  if (result != nullptr) kc.release(result);
  // A search that succeeded but gave no item data is reported as an error, not as null.
  napi_throw_error(env, nullptr, "связка ключей вернула не данные записи");
  return nullptr;
}

bool registerModule(napi_env env, napi_value exports) {
  bool ok =
      node_module::defineFunctions(env, exports, {{"readGenericPassword", read_generic_password}});
#ifdef OSTREL_ADDON_TEST
  // The && skips registering the simulation once the main function failed to register.
  ok = ok && keychain::registerSimulation(env, exports);
#endif
  return ok;
}

}  // namespace

OSTREL_NODE_MODULE(registerModule)
