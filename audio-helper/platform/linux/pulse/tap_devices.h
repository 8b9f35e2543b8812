// The objects the HAL makes itself on this platform: process taps (a
// description and a stream format), the private aggregate devices built
// around them (a record: UID, name, the tap, its format), and the I/O
// callbacks registered on those aggregates, each running a `TapCapture`
// while started. Creating or destroying an aggregate changes the device
// list; `onDevicesChanged` is told.
//
// Threading: any method from any thread. A leaf lock guards the records; it
// is never held while a capture starts or stops, so a stop may wait for a
// running block.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/hal.h"
#include "audio-helper/platform/linux/pulse/mirror.h"
#include "audio-helper/platform/linux/pulse/process_tap.h"
#include "audio-helper/platform/linux/pulse/property_value.h"

namespace platform::linux_os::pulse {

class TapDevices {
 public:
  TapDevices(std::shared_ptr<Mirror> mirror, std::function<void()> onDevicesChanged);
  ~TapDevices();

  std::vector<LocalObject> objects() const;

  OSStatus createProcessTap(const CATapDescription& description, AudioObjectID& outTapID);
  // Lists the description's processes anew for the tap, the aggregates
  // around it and their running captures.
  OSStatus setTapDescription(AudioObjectID tapID, const CATapDescription& description);
  OSStatus destroyProcessTap(AudioObjectID tapID);
  OSStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                 AudioObjectID& outDeviceID);
  OSStatus destroyAggregateDevice(AudioObjectID deviceID);
  OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID device,
                                   dispatch::QueuePtr queue, AudioDeviceIOBlock block);
  OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID);
  OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID);
  OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID);

 private:
  struct Tap {
    CATapDescription description;
    TapSpec spec;
  };
  struct Aggregate {
    LocalObject object;
    AudioObjectID tap = 0;
    TapSpec spec;
  };
  struct IOProc {
    AudioObjectID device = 0;
    dispatch::QueuePtr queue;
    std::shared_ptr<const AudioDeviceIOBlock> block;
    std::shared_ptr<TapCapture> running;
  };
  // Takes the capture of a proc out of the records (caller holds lock_).
  std::shared_ptr<TapCapture> takeCaptureLocked(IOProc& proc);

  std::shared_ptr<Mirror> mirror_;
  std::function<void()> onDevicesChanged_;
  mutable dispatch::Mutex lock_;
  std::map<AudioObjectID, Tap> taps_ GUARDED_BY(lock_);
  std::map<AudioObjectID, Aggregate> aggregates_ GUARDED_BY(lock_);
  std::map<AudioDeviceIOProcID, IOProc> procs_ GUARDED_BY(lock_);
  std::uint64_t nextProc_ GUARDED_BY(lock_) = 1;
};

}  // namespace platform::linux_os::pulse
