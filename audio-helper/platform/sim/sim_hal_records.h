// The simulated HAL's private records, shared by its source files: a
// property listener, an I/O callback and a call fault knob.
//
// Threading: every field is guarded by the owning SimHal's lock, except an
// I/O callback's `delivering` mutex, held while a cycle is delivered.
#pragma once

#include <cstdint>
#include <memory>

#include "audio-helper/platform/handler_gate.h"
#include "audio-helper/platform/sim/sim_hal.h"

namespace platform::sim {

struct SimHal::IOProc {
  AudioDeviceIOProcID id = kNullIOProcID;
  AudioObjectID device = 0;
  dispatch::QueuePtr queue;
  AudioDeviceIOBlock block;
  bool started = false;
  std::shared_ptr<dispatch::TimerSource> timer;
  std::uint64_t cycles = 0;
  std::uint64_t sampleTime = 0;
  // Cycles reach the block through it, so stopping can wait for one under
  // way.
  std::shared_ptr<HandlerGate> gate;
};

struct SimHal::CallFault {
  OSStatus status = 0;
  bool nothing = false;  // success with object 0 / the null ID
  int remaining = -1;
};

}  // namespace platform::sim
