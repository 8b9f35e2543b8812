// The pieces of a process-tap stack that the capture and the probe build
// alike: the system's gates, the tap that leaves out a set of process
// objects, its stream format, the private aggregate device around it, the
// I/O callback, the start, and the teardown in the platform's order (stop
// the device, destroy the I/O callback, destroy the aggregate device,
// destroy the tap).
//
// Each builder throws a `CaptureError` naming the failed call. A
// `PendingStack` holds what exists of a stack being built and tears it down
// when it goes out of scope unreleased, so a build that fails half way leaves
// nothing behind.
//
// Threading: no state; any thread. Every call blocks for as long as the
// platform takes.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/hal.h"
#include "audio-helper/sources/system-audio/capture_error.h"

namespace tap_stack {

// One stack: the tap, the aggregate device around it and its I/O callback
// (0 / the null ID where none exists).
struct Resources {
  platform::AudioObjectID tapID = 0;
  platform::AudioObjectID aggregateID = 0;
  platform::AudioDeviceIOProcID ioProcID = platform::kNullIOProcID;
  bool empty() const { return tapID == 0 && aggregateID == 0; }
};

// What the running system allows, tested once per call: process taps
// (macOS 14.2 or later; a system without a macOS version leaves it to its
// audio platform's calls) and the system's prompt for recording permission
// (macOS 14.4 or later).
struct SystemGates {
  bool taps = true;
  bool permissionPrompt = false;
};
SystemGates systemGates();

struct Tap {
  platform::AudioObjectID id = 0;
  std::string uuid;
};

// A private, unmuted stereo global tap of every process but `excluded`
// (process objects), named `name`.
Tap createTap(const std::vector<platform::AudioObjectID>& excluded, const std::string& name);
// The running tap `tap` (made by `createTap` with `name`) leaves out
// `excluded` from now on; the platform's status.
platform::OSStatus setExcluded(platform::AudioObjectID tap,
                               const std::vector<platform::AudioObjectID>& excluded,
                               const std::string& name);
platform::AudioStreamBasicDescription readTapFormat(platform::AudioObjectID tap);
// A private aggregate device of the tap alone, named `name`, with `uid`.
platform::AudioObjectID createAggregate(const std::string& name, const std::string& uid,
                                        const std::string& tapUUID);
platform::AudioDeviceIOProcID createIOProc(platform::AudioObjectID aggregate,
                                           dispatch::QueuePtr queue,
                                           platform::AudioDeviceIOBlock block);
void startDevice(const Resources& stack);

// Tears the stack down in the platform's order: `AudioDeviceStop` only when
// `started`, the I/O callback and the aggregate device when the aggregate
// exists, then the tap. Returns the stop's status (0 when not started); the
// other statuses are ignored.
platform::OSStatus teardown(const Resources& stack, bool started);

// A stack under construction: torn down (not started) on destruction unless
// released.
class PendingStack {
 public:
  PendingStack() = default;
  ~PendingStack();
  PendingStack(const PendingStack&) = delete;
  PendingStack& operator=(const PendingStack&) = delete;
  Resources& operator*() { return resources_; }
  Resources* operator->() { return &resources_; }
  Resources release();

 private:
  Resources resources_;
  bool released_ = false;
};

// A rate in its shortest exact form with at least one fractional digit
// (48000.0, 22050.5).
std::string rateText(double rate);

}  // namespace tap_stack
