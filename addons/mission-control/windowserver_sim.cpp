// A simulated WindowServer for the mission-control tests: a shared library
// that exports the private function names the addon looks up (both the
// SkyLight and the older CGS names) and is at the same time a Node module, so
// the test can drive it: emit notifications (on the JavaScript thread or on a
// thread of its own), name spaces, refuse registrations, drop the connection.
// Built in variants that leave out one group of names (OMIT_REGISTER,
// OMIT_REMOVE, OMIT_CONNECTION, OMIT_SPACE_NAME).
//
// Threading: the JavaScript functions run on the JavaScript thread; the
// registration table has a leaf lock because notifications may be emitted
// from another thread.

#include <node_api.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "addons/mission-control/skylight.h"

#define WINDOWSERVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Registration {
  NotifyProcFn proc;
  uint32_t event;
  void* context;
};

std::mutex gLock;
std::vector<Registration> gRegistrations;  // guarded by gLock

// Knobs the test sets.
int32_t gConnectionID = 1;
std::set<uint32_t> gRefusedEvents;
std::map<uint64_t, std::string> gSpaceNames;

// Records the test reads.
std::vector<std::string> gCalls;
int gLiveNames = 0;

[[maybe_unused]] int32_t Register(NotifyProcFn proc, uint32_t event, void* context) {
  gCalls.push_back("register " + std::to_string(event));
  if (gRefusedEvents.count(event) != 0) return 1000;
  std::lock_guard<std::mutex> lock(gLock);
  gRegistrations.push_back({proc, event, context});
  return 0;
}

[[maybe_unused]] int32_t Remove(NotifyProcFn proc, uint32_t event, void* context) {
  gCalls.push_back("remove " + std::to_string(event));
  std::lock_guard<std::mutex> lock(gLock);
  for (auto it = gRegistrations.begin(); it != gRegistrations.end(); ++it) {
    if (it->proc == proc && it->event == event && it->context == context) {
      gRegistrations.erase(it);
      return 0;
    }
  }
  return 1001;
}

[[maybe_unused]] int32_t MainConnection() {
  gCalls.push_back("connection");
  return gConnectionID;
}

struct SimName : CFStringObject {
  std::string text;
};

[[maybe_unused]] CFStringRef SpaceCopyName(int32_t connection, uint64_t spaceID) {
  gCalls.push_back("name " + std::to_string(connection) + " " + std::to_string(spaceID));
  auto found = gSpaceNames.find(spaceID);
  if (found == gSpaceNames.end()) return nullptr;
  auto* name = new SimName;
  name->text = found->second;
  name->utf8 = name->text.c_str();
  name->release = [](CFStringObject* self) {
    --gLiveNames;
    delete static_cast<SimName*>(self);
  };
  ++gLiveNames;
  return name;
}

}  // namespace

#ifndef OMIT_REGISTER
WINDOWSERVER_EXPORT int32_t SLSRegisterNotifyProc(NotifyProcFn p, uint32_t e, void* c) {
  return Register(p, e, c);
}
WINDOWSERVER_EXPORT int32_t CGSRegisterNotifyProc(NotifyProcFn p, uint32_t e, void* c) {
  return Register(p, e, c);
}
#endif
#ifndef OMIT_REMOVE
WINDOWSERVER_EXPORT int32_t SLSRemoveNotifyProc(NotifyProcFn p, uint32_t e, void* c) {
  return Remove(p, e, c);
}
WINDOWSERVER_EXPORT int32_t CGSRemoveNotifyProc(NotifyProcFn p, uint32_t e, void* c) {
  return Remove(p, e, c);
}
#endif
#ifndef OMIT_CONNECTION
WINDOWSERVER_EXPORT int32_t SLSMainConnectionID() { return MainConnection(); }
WINDOWSERVER_EXPORT int32_t CGSMainConnectionID() { return MainConnection(); }
#endif
#ifndef OMIT_SPACE_NAME
WINDOWSERVER_EXPORT CFStringRef SLSSpaceCopyName(int32_t c, uint64_t s) {
  return SpaceCopyName(c, s);
}
WINDOWSERVER_EXPORT CFStringRef CGSSpaceCopyName(int32_t c, uint64_t s) {
  return SpaceCopyName(c, s);
}
#endif

namespace {

bool IsNullish(napi_env env, napi_value value) {
  napi_valuetype type;
  napi_typeof(env, value, &type);
  return type == napi_null || type == napi_undefined;
}

// configure({connectionID = 1, refuse = [events]}): also clears the call log.
napi_value Configure(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value knobs;
  napi_get_cb_info(env, info, &argc, &knobs, nullptr, nullptr);
  gConnectionID = 1;
  gRefusedEvents.clear();
  gSpaceNames.clear();
  gCalls.clear();
  if (argc < 1 || IsNullish(env, knobs)) return nullptr;
  napi_value value;
  napi_valuetype type;
  if (napi_get_named_property(env, knobs, "connectionID", &value) == napi_ok &&
      napi_typeof(env, value, &type) == napi_ok && type == napi_number) {
    napi_get_value_int32(env, value, &gConnectionID);
  }
  if (napi_get_named_property(env, knobs, "refuse", &value) == napi_ok && !IsNullish(env, value)) {
    uint32_t length = 0;
    napi_get_array_length(env, value, &length);
    for (uint32_t i = 0; i < length; ++i) {
      napi_value element;
      uint32_t event = 0;
      napi_get_element(env, value, i, &element);
      napi_get_value_uint32(env, element, &event);
      gRefusedEvents.insert(event);
    }
  }
  return nullptr;
}

// setSpaceName(spaceID, name | null)
napi_value SetSpaceName(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value args[2];
  napi_get_cb_info(env, info, &argc, args, nullptr, nullptr);
  int64_t id = 0;
  napi_get_value_int64(env, args[0], &id);
  if (argc < 2 || IsNullish(env, args[1])) {
    gSpaceNames.erase(static_cast<uint64_t>(id));
    return nullptr;
  }
  char name[256] = {};
  size_t length = 0;
  napi_get_value_string_utf8(env, args[1], name, sizeof name, &length);
  gSpaceNames[static_cast<uint64_t>(id)] = std::string(name, length);
  return nullptr;
}

// emit(event, spaceID | null, {offThread = false, length = 8}): calls every
// proc registered for the event with the space ID as 8 little-endian bytes
// (or no data), returns how many were called.
napi_value Emit(napi_env env, napi_callback_info info) {
  size_t argc = 3;
  napi_value args[3];
  napi_get_cb_info(env, info, &argc, args, nullptr, nullptr);
  uint32_t event = 0;
  napi_get_value_uint32(env, args[0], &event);
  bool hasSpace = argc >= 2 && !IsNullish(env, args[1]);
  uint64_t spaceID = 0;
  if (hasSpace) {
    int64_t id = 0;
    napi_get_value_int64(env, args[1], &id);
    spaceID = static_cast<uint64_t>(id);
  }
  bool offThread = false;
  uint32_t length = hasSpace ? 8 : 0;
  if (argc >= 3 && !IsNullish(env, args[2])) {
    napi_value value;
    napi_valuetype type;
    if (napi_get_named_property(env, args[2], "offThread", &value) == napi_ok) {
      napi_get_value_bool(env, value, &offThread);
    }
    if (napi_get_named_property(env, args[2], "length", &value) == napi_ok &&
        napi_typeof(env, value, &type) == napi_ok && type == napi_number) {
      napi_get_value_uint32(env, value, &length);
    }
  }
  std::vector<Registration> targets;
  {
    std::lock_guard<std::mutex> lock(gLock);
    for (const Registration& r : gRegistrations) {
      if (r.event == event) targets.push_back(r);
    }
  }
  unsigned char data[16] = {};
  std::memcpy(data, &spaceID, sizeof spaceID);
  auto deliver = [&] {
    for (const Registration& r : targets)
      r.proc(event, hasSpace ? data : nullptr, length, r.context);
  };
  if (offThread) {
    std::thread(deliver).join();
  } else {
    deliver();
  }
  napi_value count;
  napi_create_uint32(env, static_cast<uint32_t>(targets.size()), &count);
  return count;
}

// registered(): the events with a registered proc, in registration order.
napi_value Registered(napi_env env, napi_callback_info) {
  std::lock_guard<std::mutex> lock(gLock);
  napi_value result;
  napi_create_array(env, &result);
  for (size_t i = 0; i < gRegistrations.size(); ++i) {
    napi_value event;
    napi_create_uint32(env, gRegistrations[i].event, &event);
    napi_set_element(env, result, static_cast<uint32_t>(i), event);
  }
  return result;
}

// calls(): the log of calls into the library since the last read.
napi_value Calls(napi_env env, napi_callback_info) {
  napi_value result;
  napi_create_array(env, &result);
  for (size_t i = 0; i < gCalls.size(); ++i) {
    napi_value call;
    napi_create_string_utf8(env, gCalls[i].c_str(), NAPI_AUTO_LENGTH, &call);
    napi_set_element(env, result, static_cast<uint32_t>(i), call);
  }
  gCalls.clear();
  return result;
}

// liveNames(): space-name strings handed out and not yet released.
napi_value LiveNames(napi_env env, napi_callback_info) {
  napi_value result;
  napi_create_int32(env, gLiveNames, &result);
  return result;
}

}  // namespace

WINDOWSERVER_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }

WINDOWSERVER_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_property_descriptor properties[] = {
      {"configure", nullptr, Configure, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"setSpaceName", nullptr, SetSpaceName, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"emit", nullptr, Emit, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"registered", nullptr, Registered, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"calls", nullptr, Calls, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
      {"liveNames", nullptr, LiveNames, nullptr, nullptr, nullptr, napi_enumerable, nullptr},
  };
  napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
  return exports;
}
