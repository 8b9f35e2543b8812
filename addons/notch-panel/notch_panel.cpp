// ostrel-notch-panel-macos: screen geometry around the notch, the
// reduce-motion setting, a haptic pulse, and turning an application window
// into a non-activating floating panel that stays on all spaces.
//
// Threading: every function runs synchronously on the calling JavaScript
// thread (the host's main thread); nothing is kept between calls.

#include <node_api.h>

#include <cstring>

#include "addons/node_module.h"
#include "addons/notch-panel/appkit.h"

#ifdef OSTREL_ADDON_TEST
#include "addons/notch-panel/notch_panel_sim.h"
#endif

namespace {

using appkit::HapticPattern;

// The whole collection behavior is replaced on each call rather than or-ed in, so any behavior
// bits the window had before are dropped.
constexpr uint64_t kCollectionBehavior = 1 | 16 | 64 | 256;  // all spaces, stationary,
                                                             // ignores cycle, full-screen aux.

void SetNumber(napi_env env, napi_value object, const char* name, double number) {
  // Node-API statuses are not checked here or in the other setters; a uint32 display ID or a width
  // converts to a double exactly.
  napi_value value;
  napi_create_double(env, number, &value);
  napi_set_named_property(env, object, name, value);
}

void SetBool(napi_env env, napi_value object, const char* name, bool flag) {
  napi_value value;
  napi_get_boolean(env, flag, &value);
  napi_set_named_property(env, object, name, value);
}

// A rectangle with zero, negative or NaN width or height reports null rather than a width. For
// example, an area {width 200, height 0} gives null, and {width 200, height 32} gives 200.
void SetWidthOrNull(napi_env env, napi_value object, const char* name, const appkit::Rect& area) {
  if (appkit::isEmptyRect(area)) {
    napi_value null;
    napi_get_null(env, &null);
    napi_set_named_property(env, object, name, null);
  } else {
    SetNumber(env, object, name, area.width);
  }
}

// Builds one plain object per screen, in the order screens() returns them, into a dense array; no
// screens gives an empty array.
napi_value ScreenMetrics(napi_env env, napi_callback_info) {
  appkit::AppKit& kit = appkit::appKit();
  napi_value array;
  napi_create_array(env, &array);
  uint32_t index = 0;
  for (const appkit::Screen& screen : kit.screens()) {
    napi_value object;
    napi_create_object(env, &object);
    SetNumber(env, object, "displayID", screen.screenNumber);
    // Whether a display is built in is looked up separately by its screen number, not read from
    // the Screen record.
    SetBool(env, object, "isBuiltin", kit.displayIsBuiltin(screen.screenNumber));
    SetNumber(env, object, "screenWidth", screen.frame.width);
    SetNumber(env, object, "screenHeight", screen.frame.height);
    SetNumber(env, object, "backingScaleFactor", screen.backingScaleFactor);
    SetNumber(env, object, "safeAreaTopInset", screen.safeAreaInsets.top);
    SetWidthOrNull(env, object, "auxiliaryTopLeftWidth", screen.auxiliaryTopLeftArea);
    SetWidthOrNull(env, object, "auxiliaryTopRightWidth", screen.auxiliaryTopRightArea);
    napi_set_element(env, array, index++, object);
  }
  return array;
}

// Reads the setting again on every call, so a change made between calls is seen.
napi_value AccessibilityFlags(napi_env env, napi_callback_info) {
  napi_value object;
  napi_create_object(env, &object);
  SetBool(env, object, "reduceMotion", appkit::appKit().accessibilityDisplayShouldReduceMotion());
  return object;
}

// Any name other than "generic" or "levelChange" plays the alignment pattern, and so does a
// missing argument, which leaves the zeroed buffer empty. The result is true whatever was played.
napi_value PerformHaptic(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument;
  napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr);
  char name[32] = {};
  if (argc >= 1) napi_get_value_string_utf8(env, argument, name, sizeof name, nullptr);
  HapticPattern pattern = HapticPattern::alignment;
  if (std::strcmp(name, "generic") == 0) pattern = HapticPattern::generic;
  if (std::strcmp(name, "levelChange") == 0) pattern = HapticPattern::levelChange;
  appkit::appKit().performFeedbackPattern(pattern, appkit::kPerformanceTimeNow);
  napi_value result;
  napi_get_boolean(env, true, &result);
  return result;
}

// The handle is a Buffer whose first bytes hold a native view pointer. Each of these returns {ok:
// false, isPanel: false} before any window is touched: a non-buffer, a buffer shorter than 8
// bytes, a null pointer, an object that is not a view, or a view in no window.
napi_value MakeWindowNonactivating(napi_env env, napi_callback_info info) {
  appkit::AppKit& kit = appkit::appKit();
  size_t argc = 1;
  napi_value argument;
  napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr);
  napi_value result;
  napi_create_object(env, &result);

  void* window = nullptr;
  void* data = nullptr;
  size_t length = 0;
  if (argc >= 1 && napi_get_buffer_info(env, argument, &data, &length) == napi_ok &&
      data != nullptr && length >= 8) {
    void* object = nullptr;
    std::memcpy(&object, data, sizeof object);
    // isView is asked before windowOfView, so windowOfView is only given addresses already
    // accepted as views.
    if (object != nullptr && kit.isView(object)) window = kit.windowOfView(object);
  }
  if (window == nullptr) {
    SetBool(env, result, "ok", false);
    SetBool(env, result, "isPanel", false);
    return result;
  }

  // The non-activating bit is or-ed in, so a window that has it already
  // keeps the rest of its mask.
  kit.setStyleMask(window, kit.styleMask(window) | appkit::kStyleMaskNonactivatingPanel);
  // These two settings are applied only when the window answers to them, so a plain window gets
  // the mask and collection changes without them.
  if (kit.respondsToSelector(window, "setBecomesKeyOnlyIfNeeded:")) {
    kit.setBecomesKeyOnlyIfNeeded(window, true);
  }
  if (kit.respondsToSelector(window, "setFloatingPanel:")) kit.setFloatingPanel(window, true);
  kit.setHidesOnDeactivate(window, false);
  kit.setCollectionBehavior(window, kCollectionBehavior);

  // The mask is read back after being set, so "ok" reports what the window actually holds. For
  // example, a starting mask of 1 becomes 129, and ok is true.
  uint64_t mask = kit.styleMask(window);
  bool nonactivating = (mask & appkit::kStyleMaskNonactivatingPanel) != 0;
  SetBool(env, result, "ok", nonactivating);
  SetBool(env, result, "isPanel", kit.isPanel(window));
  SetBool(env, result, "nonactivating", nonactivating);
  // Masks up to 2^53 survive the conversion to a JavaScript number exactly.
  SetNumber(env, result, "styleMask", static_cast<double>(mask));
  std::string className = kit.className(window);
  napi_value classNameValue;
  // The explicit size is passed, so an empty class name gives "".
  napi_create_string_utf8(env, className.data(), className.size(), &classNameValue);
  napi_set_named_property(env, result, "className", classNameValue);
  return result;
}

// The functions go straight onto exports. In test builds the simulation object is added only if
// the definitions succeeded, and the first failure makes the whole registration fail.
bool registerModule(napi_env env, napi_value exports) {
  bool ok = node_module::defineFunctions(env, exports,
                                         {{"screenMetrics", ScreenMetrics},
                                          {"accessibilityFlags", AccessibilityFlags},
                                          {"performHaptic", PerformHaptic},
                                          {"makeWindowNonactivating", MakeWindowNonactivating}});
#ifdef OSTREL_ADDON_TEST
  ok = ok && notch_panel_sim::registerSimulation(env, exports);
#endif
  return ok;
}

}  // namespace

// Expands to the two entry points; a false result from registerModule makes Node receive null
// instead of exports.
OSTREL_NODE_MODULE(registerModule)
