#pragma once

#include <node_api.h>

// The test build's simulated host timers and window system, reached from
// JavaScript through the extra "simulation" export.
namespace mission_control_sim {

bool registerSimulation(napi_env env, napi_value exports);

}  // namespace mission_control_sim
