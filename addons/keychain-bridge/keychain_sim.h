#pragma once

#include <node_api.h>

// The simulated keychain of the test build. Its knobs and records are reached
// from JavaScript through the test build's extra "simulation" export.
namespace keychain {

// Adds the "simulation" object (configure, records, reset) to exports.
bool registerSimulation(napi_env env, napi_value exports);

}  // namespace keychain
