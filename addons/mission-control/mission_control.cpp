// ostrel-mission-control-macos: tells JavaScript whether Mission Control, or
// the Dock's Spaces bar, is showing, and calls a JavaScript callback with true
// or false whenever that changes.
//
// Private WindowServer notifications say when something may have changed; the
// decision comes from the set of Spaces-bar spaces seen to come and go and,
// failing that, from the Dock's windows.
//
// Threading: all state lives on the host's main thread. The WindowServer may
// call NotifyProc on any thread, which forwards to the main queue; the only
// other crossing is the thread-safe function that carries changes to
// JavaScript.

#include <dlfcn.h>
#include <node_api.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "addons/mission-control/host.h"
#include "addons/mission-control/skylight.h"
#include "addons/mission-control/window_system.h"
#include "addons/node_module.h"

#ifdef OSTREL_ADDON_TEST
#include "addons/mission-control/mission_control_sim.h"
#endif

namespace {

// Indexed in step with gRegistered: entry i is registered and removed with the same index.
constexpr uint32_t kEvents[3] = {1327, 1328, 1508};
constexpr uint32_t kSpaceCreated = 1327;
constexpr uint32_t kSpaceDestroyed = 1328;
constexpr const char* kSpacesBarName = "SpacesBarWindowController";
constexpr const char* kDockBundleID = "com.apple.dock";
constexpr int64_t kDockWindowLayer = 18;
constexpr uint32_t kOnScreenOnlyExcludingDesktop = 17;
constexpr uint32_t kMaxDisplays = 16;
constexpr auto kWhileActiveInterval = std::chrono::milliseconds(400);

// Filled by LookUpFunctions on each Start; any of them may stay null, which Start reports, except
// gSpaceCopyName, whose absence only leaves the Dock-window check.
RegisterNotifyProcFn gRegister = nullptr;
RemoveNotifyProcFn gRemove = nullptr;
MainConnectionIDFn gMainConnection = nullptr;
SpaceCopyNameFn gSpaceCopyName = nullptr;
bool gRegistered[3] = {false, false, false};
napi_threadsafe_function gEmit = nullptr;
bool gRunning = false;
bool gActive = false;
uint64_t gGeneration = 0;
// Allocated once by the first successful Start and only cleared by later stops, so it is non-null
// whenever gRunning is true.
std::unique_ptr<std::set<uint64_t>> gSpacesBarSpaces;
bool gHasWhileActiveTimer = false;
host::TimerId gWhileActiveTimer = 0;
// The environment whose CleanupHook is registered, kept so that a later registration can first
// remove it.
napi_env gCleanupEnv = nullptr;

// Gives the string back through its own release function, as the space-name lookup requires.
void CFRelease(CFStringRef string) { string->release(string); }

const char* SkyLightPath() {
#ifdef OSTREL_ADDON_TEST
  // The test build can be pointed at the simulated WindowServer library.
  if (const char* path = std::getenv("OSTREL_TEST_SKYLIGHT_PATH")) return path;
#endif
  return "/System/Library/PrivateFrameworks/SkyLight.framework/SkyLight";
}

// Declared ahead because the repeating and delayed timers call it before its definition.
void Evaluate();

// Builds {ok} or {ok, reason}; Start also returns ok true with a reason when only the space-name
// lookup is missing.
napi_value Result(napi_env env, bool ok, const char* reason = nullptr) {
  napi_value result, okValue;
  napi_create_object(env, &result);
  napi_get_boolean(env, ok, &okValue);
  napi_set_named_property(env, result, "ok", okValue);
  if (reason != nullptr) {
    napi_value reasonValue;
    napi_create_string_utf8(env, reason, NAPI_AUTO_LENGTH, &reasonValue);
    napi_set_named_property(env, result, "reason", reasonValue);
  }
  return result;
}

void NotifyProc(uint32_t event, void* data, uint32_t length, void* context);

// Removes only what registered; the flags are reset even when gRemove is null.
void RemoveRegistrations() {
  for (int i = 0; i < 3; ++i) {
    if (gRemove != nullptr && gRegistered[i]) gRemove(NotifyProc, kEvents[i], nullptr);
    gRegistered[i] = false;
  }
}

void InvalidateWhileActiveTimer() {
  if (gHasWhileActiveTimer) host::timers().invalidate(gWhileActiveTimer);
  gHasWhileActiveTimer = false;
}

void StopInternal() {
  // Bumping the generation turns every pending EvaluateSoon check into a no-op, since one-shot
  // timers cannot be cancelled.
  gGeneration += 1;
  gRunning = false;
  RemoveRegistrations();
  InvalidateWhileActiveTimer();
  if (gSpacesBarSpaces) gSpacesBarSpaces->clear();
  gActive = false;
  if (gEmit != nullptr) {
    // Abort stops further calls into JavaScript; items still queued reach CallJS with a null env
    // or callback.
    napi_release_threadsafe_function(gEmit, napi_tsfn_abort);
    gEmit = nullptr;
  }
}

// The environment is going away: stop, and close what lives on its loop.
void CleanupHook(void*) {
  // Stops first, while the timers still exist, so that invalidating the while-active timer finds
  // it; then timers and queue are closed on the dying loop.
  StopInternal();
  host::timers().detach();
  host::mainQueue().detach();
  gCleanupEnv = nullptr;
}

// Registered after the thread-safe function so that it runs before the
// function's own teardown (hooks run in reverse order of registration).
void RegisterCleanupHook(napi_env env) {
  // A hook is never left on two environments: the old one is removed before the new one is added.
  if (gCleanupEnv != nullptr) napi_remove_env_cleanup_hook(gCleanupEnv, CleanupHook, nullptr);
  gCleanupEnv = env;
  napi_add_env_cleanup_hook(env, CleanupHook, nullptr);
}

// Repeated equal results neither restart the timer nor emit, so JavaScript sees only changes.
void SetActive(bool active) {
  if (active == gActive) return;
  gActive = active;
  // The polling timer runs only while active: becoming active starts one, becoming inactive just
  // cancels.
  InvalidateWhileActiveTimer();
  if (active) {
    // Mission Control can close without a notification; keep looking.
    gWhileActiveTimer = host::timers().repeating(kWhileActiveInterval, [] { Evaluate(); });
    gHasWhileActiveTimer = true;
  }
  if (gEmit != nullptr) {
    // The bool travels as the data pointer: true becomes 1 and false becomes null, which CallJS
    // turns back with data != nullptr.
    napi_call_threadsafe_function(gEmit, reinterpret_cast<void*>(static_cast<uintptr_t>(active)),
                                  napi_tsfn_nonblocking);
  }
}

bool SameRect(const window_system::Rect& a, const window_system::Rect& b) {
  return std::fabs(a.x - b.x) < 1.0 && std::fabs(a.y - b.y) < 1.0 &&
         std::fabs(a.width - b.width) < 1.0 && std::fabs(a.height - b.height) < 1.0;
}

// The Dock shows Mission Control as a window of its own in layer 18 that
// covers a whole display.
bool DockWindowCoversADisplay() {
  window_system::WindowSystem& ws = window_system::windowSystem();
  std::optional<int32_t> dockPID = ws.firstRunningApplicationPID(kDockBundleID);
  if (!dockPID) return false;
  std::vector<uint32_t> displays;
  // A failed display list leaves no display to match, so the check then answers false after still
  // reading the windows.
  if (!ws.activeDisplayList(kMaxDisplays, &displays)) displays.clear();
  std::optional<std::vector<window_system::WindowInfo>> windows =
      ws.copyWindowInfo(kOnScreenOnlyExcludingDesktop, 0);
  if (!windows) return false;
  for (const window_system::WindowInfo& window : *windows) {
    // Only the Dock's windows in layer 18 with known bounds can count.
    if (window.ownerPID != *dockPID || window.layer != kDockWindowLayer || !window.bounds) {
      continue;
    }
    for (uint32_t display : displays) {
      if (SameRect(*window.bounds, ws.displayBounds(display))) return true;
    }
  }
  return false;
}

void Evaluate() {
  if (!gRunning) return;
  // A recorded Spaces-bar space is enough; the window list is read only when the set is empty.
  bool active = !gSpacesBarSpaces->empty() || DockWindowCoversADisplay();
  SetActive(active);
}

// The generation is the one current when the notification came; a stop or restart in between
// changes gGeneration and the check is skipped.
void EvaluateSoon(std::chrono::milliseconds delay, uint64_t generation) {
  host::timers().after(delay, [generation] {
    if (gGeneration == generation) Evaluate();
  });
}

void HandleNotification(uint32_t event, uint64_t spaceID, bool hasSpaceID) {
  if (!gRunning) return;
  // A created space is recorded only when its name equals the Spaces-bar name; without the name
  // lookup the set stays empty.
  if (event == kSpaceCreated && hasSpaceID && gSpaceCopyName != nullptr) {
    CFStringRef name = gSpaceCopyName(gMainConnection(), spaceID);
    if (name != nullptr) {
      if (std::strcmp(name->utf8, kSpacesBarName) == 0) gSpacesBarSpaces->insert(spaceID);
      CFRelease(name);
    }
  } else if (event == kSpaceDestroyed && hasSpaceID) {
    // Erasing a space that was never recorded does nothing.
    gSpacesBarSpaces->erase(spaceID);
  }
  uint64_t generation = gGeneration;
  Evaluate();
  // Besides the immediate check, three later ones at 80, 250 and 600 ms pick up a Dock window that
  // appears or goes after the notification.
  EvaluateSoon(std::chrono::milliseconds(80), generation);
  EvaluateSoon(std::chrono::milliseconds(250), generation);
  EvaluateSoon(std::chrono::milliseconds(600), generation);
}

void NotifyProc(uint32_t event, void* data, uint32_t length, void*) {
  // The space ID is the first 8 bytes of the payload, copied with memcpy since the data need not
  // be aligned; a shorter or absent payload carries none.
  bool hasSpaceID = data != nullptr && length >= 8;
  uint64_t spaceID = 0;
  if (hasSpaceID) std::memcpy(&spaceID, data, sizeof spaceID);
  if (host::mainQueue().isMainThread()) {
    HandleNotification(event, spaceID, hasSpaceID);
  } else {
    // Once the queue is detached the posted block is dropped, so late notifications do nothing.
    host::mainQueue().post(
        [event, spaceID, hasSpaceID] { HandleNotification(event, spaceID, hasSpaceID); });
  }
}

void CallJS(napi_env env, napi_value jsCallback, void*, void* data) {
  // Both are null when the function is torn down with calls still queued; the data is only a flag,
  // so nothing needs freeing.
  if (env == nullptr || jsCallback == nullptr) return;
  napi_value undefined, argument;
  napi_get_undefined(env, &undefined);
  napi_get_boolean(env, data != nullptr, &argument);
  napi_call_function(env, undefined, jsCallback, 1, &argument, nullptr);
}

// Finds the private functions: all four from the framework when it opens,
// otherwise all four under their older names in the default scope.
void LookUpFunctions() {
  // The handle stays open, since the looked-up functions are called for as long as the addon runs.
  void* framework = dlopen(SkyLightPath(), RTLD_LAZY | RTLD_LOCAL);
  void* scope = framework != nullptr ? framework : RTLD_DEFAULT;
  const char* prefix = framework != nullptr ? "SLS" : "CGS";
  auto find = [&](const char* name) {
    char symbol[64];
    // For example "SLS" plus "RegisterNotifyProc" gives SLSRegisterNotifyProc, or
    // CGSRegisterNotifyProc when the framework did not open; 64 bytes holds every name built here.
    std::snprintf(symbol, sizeof symbol, "%s%s", prefix, name);
    return dlsym(scope, symbol);
  };
  gRegister = reinterpret_cast<RegisterNotifyProcFn>(find("RegisterNotifyProc"));
  gRemove = reinterpret_cast<RemoveNotifyProcFn>(find("RemoveNotifyProc"));
  gMainConnection = reinterpret_cast<MainConnectionIDFn>(find("MainConnectionID"));
  gSpaceCopyName = reinterpret_cast<SpaceCopyNameFn>(find("SpaceCopyName"));
}

napi_value Start(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value callback;
  napi_get_cb_info(env, info, &argc, &callback, nullptr, nullptr);
  napi_valuetype type = napi_undefined;
  // A missing or non-function callback throws; every later failure is reported as a result object
  // instead.
  if (argc < 1 || napi_typeof(env, callback, &type) != napi_ok || type != napi_function) {
    napi_throw_type_error(env, nullptr, "start(callback) ждёт функцию");
    return nullptr;
  }
  if (!host::mainQueue().isMainThread()) return Result(env, false, "not on main thread");

  // A second start replaces the first: old registrations, timer, spaces and callback are dropped
  // before anything new is made.
  StopInternal();
  host::mainQueue().attach(env);
  host::timers().attach(env);
  // Registered now so that an early failure below still gets queue and timers detached when the
  // environment goes.
  RegisterCleanupHook(env);

  LookUpFunctions();
  if (gRegister == nullptr) return Result(env, false, "no RegisterNotifyProc");
  if (gRemove == nullptr) return Result(env, false, "no RemoveNotifyProc");
  if (gMainConnection == nullptr) return Result(env, false, "no MainConnectionID");
  // A zero connection ID is taken to mean no WindowServer connection.
  if (gMainConnection() == 0) return Result(env, false, "no WindowServer connection");

  bool allRegistered = true;
  for (int i = 0; i < 3; ++i) {
    // A zero return is success; on any failure the ones that did register are removed below.
    gRegistered[i] = gRegister(NotifyProc, kEvents[i], nullptr) == 0;
    allRegistered = allRegistered && gRegistered[i];
  }
  if (!allRegistered) {
    RemoveRegistrations();
    return Result(env, false, "register failed");
  }

  napi_value name;
  napi_create_string_utf8(env, "missionControl", NAPI_AUTO_LENGTH, &name);
  // An unlimited queue with one initial thread; CallJS turns each queued flag into a call of the
  // callback.
  if (napi_create_threadsafe_function(env, callback, nullptr, name, 0, 1, nullptr, nullptr, nullptr,
                                      CallJS, &gEmit) != napi_ok) {
    RemoveRegistrations();
    gEmit = nullptr;
    return Result(env, false, "threadsafe function failed");
  }
  // Unreferenced so that the callback alone never keeps the event loop alive.
  napi_unref_threadsafe_function(env, gEmit);
  // Re-registering removes the earlier hook and adds it after the thread-safe function, so it now
  // runs before that function's own teardown.
  RegisterCleanupHook(env);

  if (!gSpacesBarSpaces) gSpacesBarSpaces = std::make_unique<std::set<uint64_t>>();
  // Set last: notifications that arrive earlier are ignored by HandleNotification.
  gRunning = true;
  return Result(env, true,
                gSpaceCopyName == nullptr ? "no SpaceCopyName (dock window only)" : nullptr);
}

napi_value Stop(napi_env, napi_callback_info) {
  // Off the main thread this does nothing; either way JavaScript gets undefined.
  if (host::mainQueue().isMainThread()) StopInternal();
  return nullptr;
}

napi_value IsActive(napi_env env, napi_callback_info) {
  napi_value result;
  // The last state emitted; false after any stop.
  napi_get_boolean(env, gActive, &result);
  return result;
}

bool registerModule(napi_env env, napi_value exports) {
  bool ok = node_module::defineFunctions(
      env, exports, {{"start", Start}, {"stop", Stop}, {"isActive", IsActive}});
#ifdef OSTREL_ADDON_TEST
  // Only the test build adds the "simulation" export.
  ok = ok && mission_control_sim::registerSimulation(env, exports);
#endif
  return ok;
}

}  // namespace

OSTREL_NODE_MODULE(registerModule)
