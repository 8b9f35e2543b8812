#pragma once

#include <cstdint>

// The private WindowServer functions the addon looks up at run time, as it
// calls them. Shared with the simulated WindowServer library of the tests,
// which exports the same names.
extern "C" {

// The string object the space-name lookup hands out. The caller owns it and
// gives it back with CFRelease; the object carries its owner's release
// function, since it comes from another library.
struct CFStringObject {
  void (*release)(CFStringObject* self);
  const char* utf8;  // NUL-terminated
};
using CFStringRef = CFStringObject*;

// Called by the WindowServer, on any thread, for a registered event.
using NotifyProcFn = void (*)(uint32_t event, void* data, uint32_t length, void* context);

using RegisterNotifyProcFn = int32_t (*)(NotifyProcFn proc, uint32_t event, void* context);
using RemoveNotifyProcFn = int32_t (*)(NotifyProcFn proc, uint32_t event, void* context);
using MainConnectionIDFn = int32_t (*)();
using SpaceCopyNameFn = CFStringRef (*)(int32_t connection, uint64_t spaceID);

}  // extern "C"
