/*
 * Keeps the process taps and tap-backed aggregate devices made here, with the I/O procs registered
 * on those aggregates, all under one lock. A tap holds its description and a TapSpec of pids,
 * exclusivity and format; an aggregate copies the spec of the tap it was built on. A changed tap
 * description is pushed into its aggregates and relisted on their running captures. deviceStart
 * turns a proc into a running TapCapture, and every path that ends one takes it out under the lock
 * and stops it after releasing the lock.
 */
#include "audio-helper/platform/linux/pulse/tap_devices.h"

#include <optional>
#include <set>

#include <nlohmann/json.hpp>

namespace platform::linux_os::pulse {

namespace {

// Empty when the description is not an object, lacks the key or holds a non-string there; no
// conversion is tried.
std::optional<std::string> textOf(const AggregateDeviceDescription& d, const char* key) {
  std::optional<std::string> text;
  if (d.is_object() && d.contains(key) && d[key].is_string()) text = d[key].get<std::string>();
  return text;
}

// The UUIDs of the taps an aggregate description lists.
std::vector<std::string> tapUIDs(const AggregateDeviceDescription& d) {
  // Entries that are not objects or lack a string UID are skipped, so a malformed list yields
  // fewer UIDs rather than an error; list order is kept.
  std::vector<std::string> uids;
  if (d.is_object() && d.contains(kAudioAggregateDeviceTapListKey) &&
      d[kAudioAggregateDeviceTapListKey].is_array())
    for (const auto& entry : d[kAudioAggregateDeviceTapListKey])
      if (entry.is_object() && entry.contains(kAudioSubTapUIDKey) &&
          entry[kAudioSubTapUIDKey].is_string())
        uids.push_back(entry[kAudioSubTapUIDKey].get<std::string>());
  return uids;
}

// The process ids of the process objects a tap description lists.
std::set<pid_t> pidsOf(const World& world, const CATapDescription& description) {
  // Objects the world does not know as processes are dropped, and duplicate pids collapse in the
  // set.
  std::set<pid_t> pids;
  for (AudioObjectID object : description.processes)
    if (const ProcessObject* process = world.process(object)) pids.insert(process->pid);
  return pids;
}

}  // namespace

TapDevices::TapDevices(std::shared_ptr<Mirror> mirror, std::function<void()> onDevicesChanged)
    : mirror_(std::move(mirror)), onDevicesChanged_(std::move(onDevicesChanged)) {}

TapDevices::~TapDevices() {
  // Captures are taken out under the lock but stopped after it is released, so stop never runs
  // with lock_ held.
  std::vector<std::shared_ptr<TapCapture>> stopping;
  {
    dispatch::MutexLock guard(lock_);
    for (auto& [id, proc] : procs_)
      if (auto capture = takeCaptureLocked(proc)) stopping.push_back(capture);
  }
  for (auto& capture : stopping) capture->stop();
}

std::vector<LocalObject> TapDevices::objects() const {
  dispatch::MutexLock guard(lock_);
  std::vector<LocalObject> objects;
  // Taps come first, built from their description and spec, then aggregates as stored; each group
  // follows its map's ID order.
  for (const auto& [id, tap] : taps_)
    objects.push_back(
        LocalObject{id, true, tap.description.uuid, tap.description.name, tap.spec.format, 0});
  for (const auto& [id, aggregate] : aggregates_) objects.push_back(aggregate.object);
  return objects;
}

OSStatus TapDevices::createProcessTap(const CATapDescription& description,
                                      AudioObjectID& outTapID) {
  auto world = mirror_->world();
  // With no connection the tap is refused and outTapID is left untouched.
  OSStatus status = world->connected ? kAudioHardwareNoError : kAudioHardwareIllegalOperationError;
  if (status == kAudioHardwareNoError) {
    Tap tap{description, {}};
    tap.spec.pids = pidsOf(*world, description);
    tap.spec.exclusive = description.exclusive;
    const DeviceObject* output = world->device(world->defaultOutput);
    // The format follows the default output's rate, falling back to 48000 when there is no default
    // output or its rate is not positive; a 44100 default gives a 44100 format.
    const double rate = output && output->rate > 0 ? output->rate : 48000;
    // Mono only when both mixdown and mono are set, otherwise two channels.
    tap.spec.format = floatPCMFormat(rate, description.mixdown && description.mono ? 1 : 2);
    const AudioObjectID id = mirror_->freshID();
    dispatch::MutexLock guard(lock_);
    taps_.emplace(id, std::move(tap));
    outTapID = id;
  }
  return status;
}

OSStatus TapDevices::setTapDescription(AudioObjectID tapID, const CATapDescription& description) {
  // The pids are resolved from the mirror's world before the lock is taken.
  const std::set<pid_t> pids = pidsOf(*mirror_->world(), description);
  std::vector<std::shared_ptr<TapCapture>> running;
  {
    dispatch::MutexLock guard(lock_);
    auto tap = taps_.find(tapID);
    if (tap == taps_.end()) return kAudioHardwareBadObjectError;
    // The UUID survives the new description, so objects() keeps reporting it and later aggregates
    // can still find this tap by it.
    const std::string uuid = tap->second.description.uuid;
    tap->second.description = description;
    tap->second.description.uuid = uuid;
    tap->second.spec.pids = pids;
    tap->second.spec.exclusive = description.exclusive;
    // Each aggregate on this tap takes the new spec, and the running captures of its procs are
    // gathered for relisting; the format is left as it was.
    for (auto& [id, aggregate] : aggregates_) {
      if (aggregate.tap != tapID) continue;
      aggregate.spec = tap->second.spec;
      for (const auto& [procID, proc] : procs_)
        if (proc.device == id && proc.running) running.push_back(proc.running);
    }
  }
  // Relisting runs outside the lock with the new pids and exclusivity.
  for (const auto& capture : running) capture->list(pids, description.exclusive);
  return kAudioHardwareNoError;
}

OSStatus TapDevices::destroyProcessTap(AudioObjectID tapID) {
  dispatch::MutexLock guard(lock_);
  // Aggregates built on this tap keep their tap ID and copied spec.
  return taps_.erase(tapID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus TapDevices::createAggregateDevice(const AggregateDeviceDescription& description,
                                           AudioObjectID& outDeviceID) {
  OSStatus status = kAudioHardwareNoError;
  {
    dispatch::MutexLock guard(lock_);
    Aggregate aggregate;
    // UID and name stay empty optionals when the description lacks them.
    aggregate.object.uid = textOf(description, kAudioAggregateDeviceUIDKey);
    aggregate.object.name = textOf(description, kAudioAggregateDeviceNameKey);
    // UIDs are matched in list order; the first that names a known tap wins and later ones are
    // ignored.
    for (const std::string& uid : tapUIDs(description))
      for (const auto& [id, tap] : taps_)
        if (!aggregate.tap && tap.description.uuid == uid) {
          aggregate.tap = id;
          aggregate.spec = tap.spec;
        }
    bool taken = false;
    // A clash needs both aggregates to carry the same UID; aggregates without one never clash.
    for (const auto& [id, other] : aggregates_)
      taken = taken || (aggregate.object.uid && other.object.uid == aggregate.object.uid);
    // Only an aggregate around a tap can be made here, and a UID names one.
    if (!aggregate.tap || taken) status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError) {
      // Two fresh IDs are taken, one for the device and one for its input stream, and the device
      // takes the tap's format.
      aggregate.object.id = mirror_->freshID();
      aggregate.object.inputStream = mirror_->freshID();
      aggregate.object.format = aggregate.spec.format;
      outDeviceID = aggregate.object.id;
      aggregates_.emplace(aggregate.object.id, std::move(aggregate));
    }
  }
  // The change callback runs only on success and after the lock is released.
  if (status == kAudioHardwareNoError) onDevicesChanged_();
  return status;
}

OSStatus TapDevices::destroyAggregateDevice(AudioObjectID deviceID) {
  std::vector<std::shared_ptr<TapCapture>> stopping;
  OSStatus status = kAudioHardwareNoError;
  {
    dispatch::MutexLock guard(lock_);
    // With an unknown device the loop below does not run, so nothing is stopped.
    if (!aggregates_.erase(deviceID)) status = kAudioHardwareBadDeviceError;
    // Its I/O callbacks go with it.
    for (auto it = procs_.begin(); status == kAudioHardwareNoError && it != procs_.end();) {
      if (it->second.device == deviceID) {
        if (auto capture = takeCaptureLocked(it->second)) stopping.push_back(capture);
        // erase returns the next iterator, so the loop advances only when it keeps an entry.
        it = procs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& capture : stopping) capture->stop();
  if (status == kAudioHardwareNoError) onDevicesChanged_();
  return status;
}

OSStatus TapDevices::createIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID device,
                                             dispatch::QueuePtr queue, AudioDeviceIOBlock block) {
  dispatch::MutexLock guard(lock_);
  OSStatus status = kAudioHardwareNoError;
  if (!aggregates_.count(device))
    status = kAudioHardwareBadDeviceError;
  else if (!queue || !block)
    status = kAudioHardwareIllegalOperationError;
  if (status == kAudioHardwareNoError) {
    const AudioDeviceIOProcID id{nextProc_++};
    procs_.emplace(id,
                   IOProc{device, std::move(queue),
                          std::make_shared<const AudioDeviceIOBlock>(std::move(block)), nullptr});
    outIOProcID = id;
  }
  return status;
}

// Clears the proc's capture and returns it, null when none ran; the caller stops it after
// unlocking.
std::shared_ptr<TapCapture> TapDevices::takeCaptureLocked(IOProc& proc) {
  return std::exchange(proc.running, nullptr);
}

OSStatus TapDevices::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  std::shared_ptr<TapCapture> stopping;
  OSStatus status = kAudioHardwareNoError;
  {
    dispatch::MutexLock guard(lock_);
    auto it = procs_.find(ioProcID);
    // An unknown proc, or one registered on another device, is refused without change.
    if (it == procs_.end() || it->second.device != device) {
      status = kAudioHardwareIllegalOperationError;
    } else {
      stopping = takeCaptureLocked(it->second);
      procs_.erase(it);
    }
  }
  if (stopping) stopping->stop();
  return status;
}

OSStatus TapDevices::deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  // The capture starts outside the lock (it reads the mirror and opens
  // streams); what it needs is read before, and it is recorded after if the
  // proc is still there and not started meanwhile.
  const bool connected = mirror_->world()->connected;
  TapSpec spec;
  IOProc starting;
  {
    dispatch::MutexLock guard(lock_);
    auto aggregate = aggregates_.find(device);
    auto proc = procs_.find(ioProcID);
    // An unknown device or a lost connection gives a bad-device error, which is checked before the
    // proc.
    if (aggregate == aggregates_.end() || !connected) return kAudioHardwareBadDeviceError;
    if (proc == procs_.end() || proc->second.device != device)
      return kAudioHardwareIllegalOperationError;
    // Starting a proc that already runs succeeds without making a second capture.
    if (proc->second.running) return kAudioHardwareNoError;
    spec = aggregate->second.spec;
    // A copy of the proc keeps its queue and block for the start, and the block pointer for the
    // check afterwards.
    starting = proc->second;
  }
  auto capture = TapCapture::start(mirror_, spec, starting.queue, starting.block);
  OSStatus status = kAudioHardwareNoError;
  std::shared_ptr<TapCapture> surplus;
  std::optional<TapSpec> relisted;
  {
    dispatch::MutexLock guard(lock_);
    auto aggregate = aggregates_.find(device);
    auto proc = procs_.find(ioProcID);
    // Every check is redone, because during the start the aggregate or proc may have gone or
    // another start may have won; a capture that is not kept is stopped.
    if (aggregate == aggregates_.end()) {
      status = kAudioHardwareBadDeviceError;
      surplus = std::move(capture);
    } else if (proc == procs_.end() || proc->second.device != device ||
               proc->second.block != starting.block) {
      status = kAudioHardwareIllegalOperationError;
      surplus = std::move(capture);
    } else if (proc->second.running) {
      surplus = std::move(capture);  // another start won
    } else {
      proc->second.running = capture;
      // The tap's description was set while the capture started.
      const TapSpec& now = aggregate->second.spec;
      // A setTapDescription that ran meanwhile could not reach this capture, which was not yet
      // recorded, so the capture is relisted with the current spec.
      if (now.pids != spec.pids || now.exclusive != spec.exclusive) relisted = now;
    }
  }
  if (surplus) surplus->stop();
  // capture is null once moved into surplus, so only a capture that was kept is relisted.
  if (relisted && capture) capture->list(relisted->pids, relisted->exclusive);
  return status;
}

OSStatus TapDevices::deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  std::shared_ptr<TapCapture> stopping;
  OSStatus status = kAudioHardwareNoError;
  {
    dispatch::MutexLock guard(lock_);
    auto proc = procs_.find(ioProcID);
    // The device is checked first, so an unknown device reports a bad-device error even when the
    // proc is also unknown; a proc that is not running yields success with nothing to stop.
    if (!aggregates_.count(device))
      status = kAudioHardwareBadDeviceError;
    else if (proc == procs_.end() || proc->second.device != device)
      status = kAudioHardwareIllegalOperationError;
    else
      stopping = takeCaptureLocked(proc->second);
  }
  if (stopping) stopping->stop();
  return status;
}

}  // namespace platform::linux_os::pulse
