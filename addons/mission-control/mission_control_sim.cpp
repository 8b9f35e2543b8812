// Test build only: virtual timers that move when the test advances them, and a
// window system whose Dock, displays and windows the test sets.
//
// Threading: JavaScript thread only.

#include "addons/mission-control/mission_control_sim.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "addons/mission-control/host.h"
#include "addons/mission-control/window_system.h"
#include "addons/node_module.h"

namespace mission_control_sim {
namespace {

using window_system::Rect;
using window_system::WindowInfo;

// Time moves only when the test calls advance; timers are keyed by id in a map, with a zero
// interval marking a one-shot timer.
class VirtualTimers final : public host::Timers {
 public:
  // Nothing to bind: these timers never touch an event loop.
  void attach(napi_env) override {}

  void after(std::chrono::milliseconds delay, std::function<void()> block) override {
    add(delay, std::chrono::milliseconds::zero(), std::move(block));
  }
  host::TimerId repeating(std::chrono::milliseconds interval,
                          std::function<void()> block) override {
    // The first run is one interval after scheduling: repeating(400) at time 0 is first due at
    // 400.
    return add(interval, interval, std::move(block));
  }
  void invalidate(host::TimerId id) override { timers_.erase(id); }
  void detach() override { timers_.clear(); }

  // Runs every timer due within the next `by`, in deadline order.
  void advance(std::chrono::milliseconds by) {
    // For example, with now_ at 0 and a repeating 400 ms timer, advance(1000) runs it at 400 and
    // 800, leaves now_ at 1000 and the timer due at 1200.
    const std::chrono::milliseconds target = now_ + by;
    // The map is scanned again after every run, so timers that a block adds or invalidates are
    // seen, and new ones due within the target also run.
    for (;;) {
      auto next = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.due <= target &&
            (next == timers_.end() || it->second.due < next->second.due)) {
          next = it;
        }
      }
      if (next == timers_.end()) break;
      // The clock stands at the timer's deadline while its block runs, so timers the block
      // schedules count from that moment.
      now_ = next->second.due;
      // Copied because erasing the one-shot entry destroys the stored function, and the block may
      // itself invalidate its own entry.
      std::function<void()> block = next->second.block;
      if (next->second.interval == std::chrono::milliseconds::zero()) {
        timers_.erase(next);
      } else {
        // Rescheduled before the block runs, so a block that invalidates its own timer removes the
        // new deadline too.
        next->second.due += next->second.interval;
      }
      block();
    }
    now_ = target;
  }

  // Counts one-shot checks not yet due as well as repeating timers: a notification at time 0
  // followed by advance(300) leaves the 600 ms check pending.
  size_t pending() const { return timers_.size(); }

 private:
  struct Timer {
    std::chrono::milliseconds due;  // on the virtual clock, from its start
    std::chrono::milliseconds interval;
    std::function<void()> block;
  };

  host::TimerId add(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                    std::function<void()> block) {
    host::TimerId id = ++lastId_;
    timers_[id] = Timer{now_ + delay, interval, std::move(block)};
    return id;
  }

  std::chrono::milliseconds now_{0};
  host::TimerId lastId_ = 0;
  std::map<host::TimerId, Timer> timers_;  // ordered by id: ties run in scheduling order
};

class SimWindowSystem final : public window_system::WindowSystem {
 public:
  // Knobs the test sets.
  std::optional<int32_t> dockPID;
  // True makes activeDisplayList fail, as the addon sees when the display list cannot be read.
  bool displayListFails = false;
  std::vector<std::pair<uint32_t, Rect>> displays;
  std::optional<std::vector<WindowInfo>> windows;  // absent: the list cannot be read

  // Records the test reads.
  std::vector<std::string> applicationQueries;
  int windowListCalls = 0;
  // Kept from the last window-list read; Records does not reset it.
  uint32_t lastWindowListOptions = 0;

  std::optional<int32_t> firstRunningApplicationPID(const std::string& bundleID) override {
    applicationQueries.push_back(bundleID);
    // Only the Dock's bundle ID can get a PID, and only while the test has set one.
    return bundleID == "com.apple.dock" ? dockPID : std::nullopt;
  }
  bool activeDisplayList(uint32_t maxDisplays, std::vector<uint32_t>* out) override {
    out->clear();
    if (displayListFails) return false;
    for (const auto& [id, bounds] : displays) {
      // Capped at maxDisplays, in the order the test gave them.
      if (out->size() < maxDisplays) out->push_back(id);
    }
    return true;
  }
  // The second argument is ignored; every call is counted and its options kept.
  std::optional<std::vector<WindowInfo>> copyWindowInfo(uint32_t options, uint32_t) override {
    ++windowListCalls;
    lastWindowListOptions = options;
    return windows;
  }
  Rect displayBounds(uint32_t display) override {
    for (const auto& [id, bounds] : displays) {
      if (id == display) return bounds;
    }
    // An unknown display gets a default Rect.
    return {};
  }
};

VirtualTimers& virtualTimers() {
  static VirtualTimers instance;
  return instance;
}

SimWindowSystem& sim() {
  static SimWindowSystem instance;
  return instance;
}

napi_value Argument(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument = nullptr;
  napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr);
  // A call without an argument reads as undefined, which the setters treat as null.
  if (argc < 1) napi_get_undefined(env, &argument);
  return argument;
}

bool IsNullish(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_typeof(env, value, &type);
  return type == napi_null || type == napi_undefined;
}

double Number(napi_env env, napi_value object, const char* name) {
  napi_value value;
  double number = 0;
  // A missing or non-numeric property leaves the value at 0.
  if (napi_get_named_property(env, object, name, &value) == napi_ok) {
    napi_get_value_double(env, value, &number);
  }
  return number;
}

std::optional<double> OptionalNumber(napi_env env, napi_value object, const char* name) {
  napi_value value;
  napi_valuetype type;
  if (napi_get_named_property(env, object, name, &value) != napi_ok) return std::nullopt;
  napi_typeof(env, value, &type);
  // A non-number gives nothing, so the WindowInfo field keeps its default.
  if (type != napi_number) return std::nullopt;
  double number = 0;
  napi_get_value_double(env, value, &number);
  return number;
}

Rect ReadRect(napi_env env, napi_value object) {
  return {Number(env, object, "x"), Number(env, object, "y"), Number(env, object, "width"),
          Number(env, object, "height")};
}

template <typename F>
void ForEach(napi_env env, napi_value array, F f) {
  uint32_t length = 0;
  // A value that is not an array yields length 0 and no elements.
  napi_get_array_length(env, array, &length);
  for (uint32_t i = 0; i < length; ++i) {
    napi_value element;
    napi_get_element(env, array, i, &element);
    f(element);
  }
}

// advance(ms): moves virtual time on, running due timers.
napi_value Advance(napi_env env, napi_callback_info info) {
  double ms = 0;
  napi_get_value_double(env, Argument(env, info), &ms);
  // Fractions are cut off: advance(80.9) moves time by 80 ms.
  virtualTimers().advance(std::chrono::milliseconds(static_cast<int64_t>(ms)));
  return nullptr;
}

napi_value PendingTimers(napi_env env, napi_callback_info) {
  napi_value result;
  napi_create_uint32(env, static_cast<uint32_t>(virtualTimers().pending()), &result);
  return result;
}

// setDock(pid | null)
napi_value SetDock(napi_env env, napi_callback_info info) {
  napi_value argument = Argument(env, info);
  if (IsNullish(env, argument)) {
    sim().dockPID.reset();
  } else {
    int32_t pid = 0;
    napi_get_value_int32(env, argument, &pid);
    sim().dockPID = pid;
  }
  return nullptr;
}

// setDisplays([{id, x, y, width, height}] | null for a failing display list)
napi_value SetDisplays(napi_env env, napi_callback_info info) {
  napi_value argument = Argument(env, info);
  sim().displays.clear();
  // Null or undefined makes the list fail; an array replaces the displays, and an empty array
  // gives a list that succeeds with none.
  sim().displayListFails = IsNullish(env, argument);
  if (!sim().displayListFails) {
    ForEach(env, argument, [&](napi_value display) {
      sim().displays.emplace_back(static_cast<uint32_t>(Number(env, display, "id")),
                                  ReadRect(env, display));
    });
  }
  return nullptr;
}

// setWindows([{ownerPID, layer, bounds: {x, y, width, height} | null}] | null
// for a window list that cannot be read)
napi_value SetWindows(napi_env env, napi_callback_info info) {
  napi_value argument = Argument(env, info);
  // Null or undefined makes copyWindowInfo report that the list cannot be read; an array replaces
  // the whole list.
  if (IsNullish(env, argument)) {
    sim().windows.reset();
    return nullptr;
  }
  std::vector<WindowInfo> windows;
  ForEach(env, argument, [&](napi_value entry) {
    WindowInfo window;
    if (auto pid = OptionalNumber(env, entry, "ownerPID")) {
      window.ownerPID = static_cast<int64_t>(*pid);
    }
    if (auto layer = OptionalNumber(env, entry, "layer")) {
      window.layer = static_cast<int64_t>(*layer);
    }
    napi_value bounds;
    if (napi_get_named_property(env, entry, "bounds", &bounds) == napi_ok &&
        !IsNullish(env, bounds)) {
      window.bounds = ReadRect(env, bounds);
    }
    windows.push_back(window);
  });
  sim().windows = windows;
  return nullptr;
}

// records(): {windowListCalls, windowListOptions, applicationQueries}; reading
// them resets the counts.
napi_value Records(napi_env env, napi_callback_info) {
  napi_value result, value, queries;
  napi_create_object(env, &result);
  napi_create_int32(env, sim().windowListCalls, &value);
  napi_set_named_property(env, result, "windowListCalls", value);
  napi_create_uint32(env, sim().lastWindowListOptions, &value);
  napi_set_named_property(env, result, "windowListOptions", value);
  napi_create_array(env, &queries);
  for (size_t i = 0; i < sim().applicationQueries.size(); ++i) {
    napi_create_string_utf8(env, sim().applicationQueries[i].c_str(), NAPI_AUTO_LENGTH, &value);
    napi_set_element(env, queries, static_cast<uint32_t>(i), value);
  }
  napi_set_named_property(env, result, "applicationQueries", queries);
  // Reading resets the call count and the recorded queries, so each read covers only what happened
  // since the last.
  sim().windowListCalls = 0;
  sim().applicationQueries.clear();
  return result;
}

}  // namespace

bool registerSimulation(napi_env env, napi_value exports) {
  return node_module::exportObject(env, exports, "simulation",
                                   {{"advance", Advance},
                                    {"pendingTimers", PendingTimers},
                                    {"setDock", SetDock},
                                    {"setDisplays", SetDisplays},
                                    {"setWindows", SetWindows},
                                    {"records", Records}});
}

}  // namespace mission_control_sim

namespace host {
// In the test build the addon's timers are these virtual ones and only run when advance moves
// time.
Timers& timers() { return mission_control_sim::virtualTimers(); }
}  // namespace host

namespace window_system {
// The addon's window queries go to the simulated window system the test configures.
WindowSystem& windowSystem() { return mission_control_sim::sim(); }
}  // namespace window_system
