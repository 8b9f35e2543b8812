// What every addon does with Node-API as it loads: define its functions on
// an object with each call's status checked, and declare the two entry
// points Node looks up. Header-only, since each addon is a module of its own.
//
// Threading: Node's JavaScript thread, while the module registers.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <initializer_list>

namespace node_module {

// The Node-API version the addons are built for (set by the build).
inline constexpr std::int32_t kApiVersion = NAPI_VERSION;

struct Function {
  const char* name;
  napi_callback callback;
};

// Defines each function on `object` as an ordinary property (writable,
// enumerable, configurable), in order. False when a Node-API call fails;
// Node then has an exception pending and the caller gives up.
inline bool defineFunctions(napi_env env, napi_value object,
                            std::initializer_list<Function> functions) {
  bool ok = true;
  for (const Function& f : functions) {
    napi_value function;
    ok = ok && napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.callback, nullptr,
                                    &function) == napi_ok;
    ok = ok && napi_set_named_property(env, object, f.name, function) == napi_ok;
  }
  return ok;
}

// A new object holding `functions`, set on `exports` as `name`.
inline bool exportObject(napi_env env, napi_value exports, const char* name,
                         std::initializer_list<Function> functions) {
  napi_value object;
  return napi_create_object(env, &object) == napi_ok && defineFunctions(env, object, functions) &&
         napi_set_named_property(env, exports, name, object) == napi_ok;
}

}  // namespace node_module

// Declares the module's entry points: Node asks for the Node-API version and
// then calls `registerModule(env, exports)` (returning false on failure).
#define OSTREL_NODE_MODULE(registerModule)                                              \
  extern "C" __attribute__((visibility("default"))) std::int32_t                        \
  node_api_module_get_api_version_v1(void) {                                            \
    return node_module::kApiVersion;                                                    \
  }                                                                                     \
  extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1( \
      napi_env env, napi_value exports) {                                               \
    return registerModule(env, exports) ? exports : nullptr;                            \
  }
