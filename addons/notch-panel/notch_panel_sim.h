#pragma once

#include <node_api.h>

// The test build's simulated AppKit, reached from JavaScript through the
// extra "simulation" export.
namespace notch_panel_sim {

bool registerSimulation(napi_env env, napi_value exports);

}  // namespace notch_panel_sim
