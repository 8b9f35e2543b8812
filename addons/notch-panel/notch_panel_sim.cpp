// Test build only: screens, the reduce-motion setting and the haptic engine
// as the test sets them, and views and windows the test creates and hands to
// the addon as native handles (buffers holding the object's address).
//
// Threading: JavaScript thread only.

#include "addons/notch-panel/notch_panel_sim.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "addons/node_module.h"
#include "addons/notch-panel/appkit.h"

namespace notch_panel_sim {
namespace {

using appkit::Rect;

// Holds what the addon's setters wrote, so windowOf can report it; className and panel are fixed
// when makeView creates the window.
struct SimWindow {
  std::string className;
  bool panel = false;
  uint64_t styleMask = 0;
  bool becomesKeyOnlyIfNeeded = false;
  bool floatingPanel = false;
  bool hidesOnDeactivate = false;
  uint64_t collectionBehavior = 0;
};

// The address of a SimObject is what a handle carries. makeView sets view to true, while
// makeObject leaves it false with no window.
struct SimObject {
  bool view = false;
  SimWindow* window = nullptr;  // the view's window, if any
};

// One instance serves both the addon (through appKit()) and the simulation functions, so knobs set
// from JavaScript are what the addon reads.
class SimAppKit final : public appkit::AppKit {
 public:
  // Knobs the test sets.
  std::vector<appkit::Screen> screenList;
  // Holds the screen numbers flagged builtin by setScreens; two screens with the same number share
  // one entry.
  std::set<uint32_t> builtinDisplays;
  bool reduceMotion = false;

  // Records the test reads.
  std::vector<std::pair<appkit::HapticPattern, int64_t>> haptics;

  // Everything handed out as a handle lives until the process ends.
  std::vector<std::unique_ptr<SimObject>> objects;
  // Windows are owned here, apart from objects, because SimObject::window is a raw pointer into
  // this list. Neither list is ever shrunk, so those pointers stay valid.
  std::vector<std::unique_ptr<SimWindow>> windows;

  // Returns a copy, so a later setScreens does not change a list the caller is iterating.
  std::vector<appkit::Screen> screens() override { return screenList; }
  bool displayIsBuiltin(uint32_t displayID) override {
    return builtinDisplays.count(displayID) != 0;
  }
  bool accessibilityDisplayShouldReduceMotion() override { return reduceMotion; }
  void performFeedbackPattern(appkit::HapticPattern pattern, int64_t time) override {
    haptics.emplace_back(pattern, time);
  }

  // Only objects this simulation made are looked at; any other address is
  // not a view.
  bool isView(void* object) override {
    // Addresses are only compared against owned objects, never dereferenced, so an arbitrary
    // pointer from a buffer is simply not a view.
    SimObject* known = find(object);
    return known != nullptr && known->view;
  }
  // Expects an address isView accepted; find returns null for any other address, and a view made
  // with window null yields null here.
  void* windowOfView(void* view) override { return find(view)->window; }
  // Window pointers come from windowOfView, so each one is the address of a SimWindow owned by
  // windows.
  bool isPanel(void* window) override { return w(window).panel; }
  std::string className(void* window) override { return w(window).className; }
  bool respondsToSelector(void* window, const char* selector) override {
    // The two panel-only settings exist on panels only.
    std::string s(selector);
    // On a non-panel window both selectors answer false, so the addon skips those two setters;
    // every other selector answers true.
    if (s == "setBecomesKeyOnlyIfNeeded:" || s == "setFloatingPanel:") return w(window).panel;
    return true;
  }
  uint64_t styleMask(void* window) override { return w(window).styleMask; }
  void setStyleMask(void* window, uint64_t mask) override { w(window).styleMask = mask; }
  void setBecomesKeyOnlyIfNeeded(void* window, bool v) override {
    w(window).becomesKeyOnlyIfNeeded = v;
  }
  void setFloatingPanel(void* window, bool v) override { w(window).floatingPanel = v; }
  void setHidesOnDeactivate(void* window, bool v) override { w(window).hidesOnDeactivate = v; }
  void setCollectionBehavior(void* window, uint64_t b) override {
    w(window).collectionBehavior = b;
  }

  // A linear search over every handle created; objects are never removed, so the cost grows with
  // each makeView or makeObject.
  SimObject* find(void* address) {
    for (auto& object : objects) {
      if (object.get() == address) return object.get();
    }
    return nullptr;
  }

 private:
  // An unchecked cast: the argument must be a SimWindow address.
  static SimWindow& w(void* window) { return *static_cast<SimWindow*>(window); }
};

// Constructed on first use by whichever side calls first, and kept until the process ends.
SimAppKit& sim() {
  static SimAppKit instance;
  return instance;
}

// A call with no arguments yields undefined instead of an unset value, so the helpers below see an
// ordinary JavaScript value.
napi_value Argument(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument = nullptr;
  napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr);
  if (argc < 1) napi_get_undefined(env, &argument);
  return argument;
}

// False when the holder is not an object, or when the property is missing, undefined or null.
// Absent and null therefore read the same, which is how {window: null} means no window.
bool Has(napi_env env, napi_value object, const char* name, napi_value* value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, object, &type) != napi_ok || type != napi_object) return false;
  if (napi_get_named_property(env, object, name, value) != napi_ok) return false;
  napi_typeof(env, *value, &type);
  return type != napi_undefined && type != napi_null;
}

// An absent property gives the fallback. Only backingScaleFactor passes one (1); every other field
// defaults to 0.
double Number(napi_env env, napi_value object, const char* name, double fallback = 0) {
  napi_value value;
  double number = fallback;
  if (Has(env, object, name, &value)) napi_get_value_double(env, value, &number);
  return number;
}

bool Bool(napi_env env, napi_value object, const char* name) {
  napi_value value;
  bool flag = false;
  if (Has(env, object, name, &value)) napi_get_value_bool(env, value, &flag);
  return flag;
}

// A missing rectangle is all zeros, which isEmptyRect treats as empty, so screenMetrics reports
// null for a missing auxiliary area.
Rect ReadRect(napi_env env, napi_value object, const char* name) {
  napi_value value;
  if (!Has(env, object, name, &value)) return {};
  return {Number(env, value, "x"), Number(env, value, "y"), Number(env, value, "width"),
          Number(env, value, "height")};
}

// setScreens([{screenNumber, builtin, frame, backingScaleFactor, safeAreaTop,
// auxiliaryTopLeftArea, auxiliaryTopRightArea}])
napi_value SetScreens(napi_env env, napi_callback_info info) {
  // Replaces the whole screen list and the builtin set instead of adding to them.
  napi_value list = Argument(env, info);
  uint32_t length = 0;
  napi_get_array_length(env, list, &length);
  sim().screenList.clear();
  sim().builtinDisplays.clear();
  for (uint32_t i = 0; i < length; ++i) {
    napi_value entry;
    napi_get_element(env, list, i, &entry);
    appkit::Screen screen;
    // The number is read as a double and truncated to uint32 by the cast.
    screen.screenNumber = static_cast<uint32_t>(Number(env, entry, "screenNumber"));
    screen.frame = ReadRect(env, entry, "frame");
    screen.backingScaleFactor = Number(env, entry, "backingScaleFactor", 1);
    screen.safeAreaInsets.top = Number(env, entry, "safeAreaTop");
    screen.auxiliaryTopLeftArea = ReadRect(env, entry, "auxiliaryTopLeftArea");
    screen.auxiliaryTopRightArea = ReadRect(env, entry, "auxiliaryTopRightArea");
    if (Bool(env, entry, "builtin")) sim().builtinDisplays.insert(screen.screenNumber);
    sim().screenList.push_back(screen);
  }
  return nullptr;
}

napi_value SetReduceMotion(napi_env env, napi_callback_info info) {
  // The argument is written straight into the knob that accessibilityDisplayShouldReduceMotion
  // returns.
  napi_get_value_bool(env, Argument(env, info), &sim().reduceMotion);
  return nullptr;
}

// haptics(): [{pattern, performanceTime}] played since the last read.
napi_value Haptics(napi_env env, napi_callback_info) {
  napi_value list;
  napi_create_array(env, &list);
  for (size_t i = 0; i < sim().haptics.size(); ++i) {
    napi_value entry, value;
    napi_create_object(env, &entry);
    napi_create_int64(env, static_cast<int64_t>(sim().haptics[i].first), &value);
    napi_set_named_property(env, entry, "pattern", value);
    napi_create_int64(env, sim().haptics[i].second, &value);
    napi_set_named_property(env, entry, "performanceTime", value);
    napi_set_element(env, list, static_cast<uint32_t>(i), entry);
  }
  // Cleared after reading, so each call returns only the haptics played since the previous call.
  sim().haptics.clear();
  return list;
}

// The buffer holds a copy of the pointer's bytes, 8 on a 64-bit build. This matches the length >=
// 8 check and the memcpy in MakeWindowNonactivating.
napi_value Handle(napi_env env, SimObject* object) {
  void* address = object;
  napi_value buffer;
  napi_create_buffer_copy(env, sizeof address, &address, nullptr, &buffer);
  return buffer;
}

// makeView({window: {className, panel, styleMask, hidesOnDeactivate,
// collectionBehavior}} | {window: null}): a handle to a view, in a window
// unless window is null.
napi_value MakeView(napi_env env, napi_callback_info info) {
  // Every view is recorded in objects, so isView accepts it whether or not it has a window.
  napi_value options = Argument(env, info);
  auto object = std::make_unique<SimObject>();
  object->view = true;
  napi_value description;
  if (Has(env, options, "window", &description)) {
    auto window = std::make_unique<SimWindow>();
    napi_value value;
    if (Has(env, description, "className", &value)) {
      // Class names longer than 127 bytes are cut to fit the zeroed buffer.
      char name[128] = {};
      napi_get_value_string_utf8(env, value, name, sizeof name, nullptr);
      window->className = name;
    }
    window->panel = Bool(env, description, "panel");
    window->styleMask = static_cast<uint64_t>(Number(env, description, "styleMask"));
    window->hidesOnDeactivate = Bool(env, description, "hidesOnDeactivate");
    window->collectionBehavior =
        static_cast<uint64_t>(Number(env, description, "collectionBehavior"));
    // The raw pointer is taken before the move; moving the unique_ptr into windows does not move
    // the SimWindow itself.
    object->window = window.get();
    sim().windows.push_back(std::move(window));
  }
  sim().objects.push_back(std::move(object));
  // The handle is made from the entry just pushed, since the local unique_ptr has been moved out.
  return Handle(env, sim().objects.back().get());
}

// makeObject(): a handle to an object that is not a view.
napi_value MakeObject(napi_env env, napi_callback_info) {
  // A known address whose view flag is false, so isView rejects it and the addon returns ok false.
  sim().objects.push_back(std::make_unique<SimObject>());
  return Handle(env, sim().objects.back().get());
}

// windowOf(handle): the settings of the window of the view behind the handle.
napi_value WindowOf(napi_env env, napi_callback_info info) {
  // Expects a handle from makeView with a window; the address lookup and the window pointer are
  // used without checks.
  void* data = nullptr;
  size_t length = 0;
  napi_get_buffer_info(env, Argument(env, info), &data, &length);
  void* address = nullptr;
  std::memcpy(&address, data, sizeof address);
  SimWindow* window = sim().find(address)->window;
  napi_value result, value;
  napi_create_object(env, &result);
  napi_create_double(env, static_cast<double>(window->styleMask), &value);
  napi_set_named_property(env, result, "styleMask", value);
  napi_get_boolean(env, window->becomesKeyOnlyIfNeeded, &value);
  napi_set_named_property(env, result, "becomesKeyOnlyIfNeeded", value);
  napi_get_boolean(env, window->floatingPanel, &value);
  napi_set_named_property(env, result, "floatingPanel", value);
  napi_get_boolean(env, window->hidesOnDeactivate, &value);
  napi_set_named_property(env, result, "hidesOnDeactivate", value);
  napi_create_double(env, static_cast<double>(window->collectionBehavior), &value);
  napi_set_named_property(env, result, "collectionBehavior", value);
  return result;
}

}  // namespace

// Groups the test functions under exports.simulation, next to the addon's own functions.
bool registerSimulation(napi_env env, napi_value exports) {
  return node_module::exportObject(env, exports, "simulation",
                                   {{"setScreens", SetScreens},
                                    {"setReduceMotion", SetReduceMotion},
                                    {"haptics", Haptics},
                                    {"makeView", MakeView},
                                    {"makeObject", MakeObject},
                                    {"windowOf", WindowOf}});
}

}  // namespace notch_panel_sim

namespace appkit {
// In this build the addon's appKit() returns the simulation's instance, so screenMetrics,
// performHaptic and makeWindowNonactivating act on the state the test sets.
AppKit& appKit() { return notch_panel_sim::sim(); }
}  // namespace appkit
