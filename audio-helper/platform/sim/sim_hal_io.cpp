// The simulated HAL's process taps, aggregate devices and I/O callbacks,
// with the timed delivery of I/O cycles.
#include <algorithm>
#include <cmath>
#include <utility>

#include "audio-helper/platform/host_clock.h"
#include "audio-helper/platform/sim/cycle_timer.h"
#include "audio-helper/platform/sim/sim_hal.h"
#include "audio-helper/platform/sim/sim_hal_records.h"

namespace platform::sim {

namespace {

// The period is bufferFrames / rate, in nanoseconds, and is never below 1 ns. With 512 frames at
// 48000 Hz, 512e9 / 48000 = 10,666,666.67, which rounds to 10,666,667 ns. The negated test !(rate
// > 0) also catches NaN.
dispatch::Duration cyclePeriod(const SimDevice& device) {
  double rate = device.inputFormat ? device.inputFormat->mSampleRate : device.nominalRate;
  if (!(rate > 0) || !std::isfinite(rate)) rate = 48000;
  std::uint32_t frames = device.bufferFrames ? device.bufferFrames : 512;
  auto ns = static_cast<std::int64_t>(std::llround(frames * 1e9 / rate));
  return dispatch::Duration(ns > 0 ? ns : 1);
}

// This inverts the host timebase (ticks × numer / denom = ns). The 128-bit product keeps ns ×
// denom from overflowing. With numer 125 and denom 3, 1,000,000 ns becomes 24,000 ticks. A zero
// numer or denom treats ticks as nanoseconds.
std::uint64_t nsToHostTicks(std::uint64_t ns) {
  Timebase timebase = hostTimebase();
  if (timebase.numer == 0 || timebase.denom == 0) return ns;
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(ns) * timebase.denom) /
                                    timebase.numer);
}

// One buffer of a cycle's input: its channels, bytes per frame, and whether
// the signal can be written into it (packed 32-bit float).
struct BufferLayout {
  std::uint32_t channels;
  std::uint32_t bytesPerFrame;
  // Only float buffers receive the signal. Other buffers stay zero-filled.
  bool isFloat;
};

// The input buffers of a device: one per stream (one per channel for a
// planar tap), in its input format or packed float.
std::vector<BufferLayout> inputLayout(const std::optional<AudioStreamBasicDescription>& format,
                                      const std::vector<std::uint32_t>& streams) {
  // A buffer counts as float only if its frame is exactly 32-bit floats for its own channel count.
  // A planar stereo tap has streams {1, 1} and mBytesPerFrame 4, so each buffer passes (4 == 4 ×
  // 1). An interleaved 16-bit format does not pass.
  std::vector<BufferLayout> layout;
  if (format) {
    const AudioStreamBasicDescription& f = *format;
    for (std::uint32_t ch : streams) {
      bool isFloat = (f.mFormatFlags & kAudioFormatFlagIsFloat) && f.mBitsPerChannel == 32 &&
                     f.mBytesPerFrame == 4 * ch;
      layout.push_back({ch, f.mBytesPerFrame, isFloat});
    }
  } else {
    for (std::uint32_t ch : streams) layout.push_back({ch, 4 * ch, true});
  }
  return layout;
}

}  // namespace

// shape.noBuffers yields an empty list. Storage is sized to the larger of the real and declared
// byte counts, rounded up to whole floats. So with 512 frames of stereo float (4096 bytes) and
// firstBufferBytes 10, the block sees mDataByteSize 10 over a 1024-float array. Each channel is
// written interleaved, at offset ch with stride channels. channelBase numbers channels across
// streams, so with streams {1, 1} the second buffer carries signal channel 1. With nullData, only
// buffer 0 exposes a null pointer; its storage is still filled.
SimHal::CycleBuffers SimHal::inputBuffers(const Cycle& cycle) {
  const std::uint32_t frames = cycle.frames;
  const DeliveryShape& shape = cycle.shape;
  std::vector<BufferLayout> layout;
  if (!shape.noBuffers) layout = inputLayout(cycle.inputFormat, cycle.inputStreams);
  CycleBuffers buffers(std::uint32_t(layout.size()));
  std::uint32_t channelBase = 0;
  for (std::uint32_t b = 0; b < layout.size(); ++b) {
    const BufferLayout& l = layout[b];
    std::uint32_t bytes = frames * l.bytesPerFrame;
    std::uint32_t declared = (b == 0 && shape.firstBufferBytes) ? *shape.firstBufferBytes : bytes;
    std::vector<float>& samples = buffers.storage[b];
    samples.assign((std::max(bytes, declared) + 3) / 4, 0.0f);
    if (l.isFloat && cycle.signal) {
      for (std::uint32_t ch = 0; ch < l.channels; ++ch)
        cycle.signal.fill(cycle.sampleTime, channelBase + ch, samples.data() + ch, frames,
                          l.channels);
    }
    channelBase += l.channels;
    buffers.list[b].mNumberChannels = l.channels;
    buffers.list[b].mDataByteSize = declared;
    buffers.list[b].mData = (b == 0 && shape.nullData) ? nullptr : samples.data();
  }
  return buffers;
}

// Output buffers are zeroed interleaved float, one per output stream. Two channels at 512 frames
// give 1024 floats and mDataByteSize 4096. Whatever the block writes is discarded when the buffers
// go out of scope.
SimHal::CycleBuffers SimHal::outputBuffers(const Cycle& cycle) {
  const std::uint32_t frames = cycle.frames;
  const auto& streams = cycle.outputStreams;
  CycleBuffers buffers(std::uint32_t(streams.size()));
  for (std::uint32_t b = 0; b < streams.size(); ++b) {
    buffers.storage[b].assign(std::size_t(frames) * streams[b], 0.0f);
    buffers.list[b].mNumberChannels = streams[b];
    buffers.list[b].mDataByteSize = frames * streams[b] * 4;
    buffers.list[b].mData = buffers.storage[b].data();
  }
  return buffers;
}

// "now" is the wake time moved back by cycle.early, clamped at 0. Sample times step by one cycle:
// with sampleTime 1024 and 512 frames, input is 1024, now is 1536 and output is 2048. Host times
// likewise sit one period apart, with input clamped at 0. Without hostTimeValid, all three host
// times are 0 and their valid flag is absent.
SimHal::CycleTimes SimHal::cycleTimes(const Cycle& cycle) {
  const std::uint32_t frames = cycle.frames;
  const std::uint64_t wakeTicks = hostTicks();
  const std::uint64_t earlyTicks = nsToHostTicks(std::uint64_t(cycle.early.count()));
  const std::uint64_t nowTicks = wakeTicks > earlyTicks ? wakeTicks - earlyTicks : 0;
  const std::uint64_t periodTicks = nsToHostTicks(std::uint64_t(cycle.period.count()));
  const bool hostValid = cycle.shape.hostTimeValid;
  CycleTimes times;
  times.now.mSampleTime = double(cycle.sampleTime + frames);
  times.now.mHostTime = nowTicks;
  times.now.mRateScalar = 1.0;
  times.now.mFlags =
      kAudioTimeStampSampleTimeValid | (hostValid ? kAudioTimeStampHostTimeValid : 0);
  // The input's first frame was heard one cycle ago; the output plays one
  // cycle from now.
  times.input = times.now;
  times.input.mSampleTime = double(cycle.sampleTime);
  times.input.mHostTime = nowTicks > periodTicks ? nowTicks - periodTicks : 0;
  times.output = times.now;
  times.output.mSampleTime = double(cycle.sampleTime + 2 * frames);
  times.output.mHostTime = nowTicks + periodTicks;
  if (!hostValid) times.now.mHostTime = times.input.mHostTime = times.output.mHostTime = 0;
  return times;
}

// ---- taps and aggregate devices ----------------------------------------------------

OSStatus SimHal::createProcessTap(const CATapDescription& description, AudioObjectID& outTapID) {
  // The gate is waited on before lock_ is taken, so a held gate never blocks other HAL calls. A
  // fault carrying a status or "nothing" is recorded with object 0 and its status returned. With
  // "nothing" and status 0, success is returned, but no tap is made and outTapID is left
  // untouched. A fault with neither flag is consumed and the call proceeds.
  waitAtGate(HalCall::createProcessTap);
  dispatch::MutexLock guard(lock_);
  if (auto fault = takeCallFaultLocked(HalCall::createProcessTap)) {
    if (fault->status || fault->nothing) {
      recordLocked(HalCall::createProcessTap, 0, kNullIOProcID, fault->status);
      return fault->status;
    }
  }
  // The tap keeps the tap format current at creation, so a later setTapFormat does not change
  // existing taps. tapsEverCreated_ keeps a copy even after destroyProcessTap.
  SimTap tap{allocateIDLocked(), description, tapFormat_};
  taps_[tap.id] = tap;
  tapsEverCreated_.push_back(tap);
  recordLocked(HalCall::createProcessTap, tap.id, kNullIOProcID, 0);
  outTapID = tap.id;
  return kAudioHardwareNoError;
}

// No gate, fault or record is involved here. The object is checked before the selector, so an
// unknown object reports BadObject whatever the selector. The uuid is restored after the copy
// because aggregates find taps by uuid.
OSStatus SimHal::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 const CATapDescription& description) {
  dispatch::MutexLock guard(lock_);
  auto tap = taps_.find(object);
  if (tap == taps_.end()) return kAudioHardwareBadObjectError;
  if (address.mSelector != kAudioTapPropertyDescription) return kAudioHardwareUnknownPropertyError;
  // What the tap hears is decided cycle by cycle, so the next cycle follows.
  const std::string uuid = tap->second.description.uuid;
  tap->second.description = description;
  tap->second.description.uuid = uuid;
  return kAudioHardwareNoError;
}

OSStatus SimHal::destroyProcessTap(AudioObjectID tapID) {
  waitAtGate(HalCall::destroyProcessTap);
  dispatch::MutexLock guard(lock_);
  OSStatus status = kAudioHardwareNoError;
  // A fault status takes precedence, and the tap is left in place. Aggregates that list this tap's
  // id are not changed.
  if (auto fault = takeCallFaultLocked(HalCall::destroyProcessTap); fault && fault->status)
    status = fault->status;
  else if (!taps_.erase(tapID))
    status = kAudioHardwareBadObjectError;
  recordLocked(HalCall::destroyProcessTap, tapID, kNullIOProcID, status);
  return status;
}

// Notifications are gathered under lock_ and posted only after it is released. Fault and failure
// paths return before any are gathered.
OSStatus SimHal::createAggregateDevice(const AggregateDeviceDescription& description,
                                       AudioObjectID& outDeviceID) {
  waitAtGate(HalCall::createAggregateDevice);
  std::vector<std::function<void()>> notes;
  OSStatus status = kAudioHardwareNoError;
  {
    dispatch::MutexLock guard(lock_);
    auto fault = takeCallFaultLocked(HalCall::createAggregateDevice);
    if (fault && (fault->status || fault->nothing)) {
      recordLocked(HalCall::createAggregateDevice, 0, kNullIOProcID, fault->status);
      return fault->status;
    }
    SimDevice device;
    device.transport = kAudioDeviceTransportTypeAggregate;
    device.aggregate = true;
    device.bufferFrames = aggregateBufferFrames_;
    device.description = description;
    // A non-object description still runs the lambda and checks below, all guarded, but it ends in
    // IllegalOperation with nothing created.
    if (!description.is_object()) status = kAudioHardwareIllegalOperationError;
    auto text = [&](const char* key) -> StringRef {
      if (description.is_object() && description.contains(key) && description[key].is_string())
        return description[key].get<std::string>();
      return std::nullopt;
    };
    device.uid = text(kAudioAggregateDeviceUIDKey);
    device.name = text(kAudioAggregateDeviceNameKey);
    // A UID names one device: a second aggregate under the same UID is refused.
    if (status == 0 && device.uid) {
      // Every device is compared, including those added by the builder. An aggregate without a UID
      // skips this check.
      for (const auto& [id, other] : devices_)
        if (other.uid == device.uid) status = kAudioHardwareIllegalOperationError;
    }
    if (status == 0 && description.contains(kAudioAggregateDeviceTapListKey) &&
        description[kAudioAggregateDeviceTapListKey].is_array()) {
      // Entries without a string UID are skipped, and UIDs matching no tap are ignored. Every tap
      // with a matching uuid is added. An aggregate that matches nothing has no input format or
      // streams.
      for (const auto& entry : description[kAudioAggregateDeviceTapListKey]) {
        if (!entry.is_object() || !entry.contains(kAudioSubTapUIDKey) ||
            !entry[kAudioSubTapUIDKey].is_string())
          continue;
        auto uid = entry[kAudioSubTapUIDKey].get<std::string>();
        for (const auto& [id, tap] : taps_) {
          if (tap.description.uuid != uid) continue;
          device.taps.push_back(id);
          // The first matched tap fixes the format. A 2-channel non-interleaved tap gives streams
          // {1, 1}; an interleaved one gives {2}.
          if (!device.inputFormat) {
            device.inputFormat = tap.format;
            device.nominalRate = tap.format.mSampleRate;
            bool planar = tap.format.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
            if (planar)
              device.inputStreams.assign(tap.format.mChannelsPerFrame, 1);
            else
              device.inputStreams.push_back(tap.format.mChannelsPerFrame);
          }
        }
      }
    }
    if (status != 0) {
      recordLocked(HalCall::createAggregateDevice, 0, kNullIOProcID, status);
      return status;
    }
    device.id = allocateIDLocked();
    assignStreamIDsLocked(device);
    outDeviceID = device.id;
    deviceOrder_.push_back(device.id);
    recordLocked(HalCall::createAggregateDevice, device.id, kNullIOProcID, 0);
    // The record was just appended by recordLocked, so back() is this call's record. It is tagged
    // with the first tap.
    if (!device.taps.empty()) calls_.back().tap = device.taps.front();
    devices_[device.id] = std::move(device);
    notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  }
  post(std::move(notes));
  return kAudioHardwareNoError;
}

OSStatus SimHal::destroyAggregateDevice(AudioObjectID deviceID) {
  waitAtGate(HalCall::destroyAggregateDevice);
  std::vector<std::function<void()>> notes;
  std::vector<std::shared_ptr<IOProc>> orphans;
  OSStatus status = kAudioHardwareNoError;
  {
    dispatch::MutexLock guard(lock_);
    auto it = devices_.find(deviceID);
    // Only devices carrying a description, that is, ones created by createAggregateDevice, can be
    // destroyed. Builder devices report BadDevice.
    if (auto fault = takeCallFaultLocked(HalCall::destroyAggregateDevice); fault && fault->status) {
      status = fault->status;
    } else if (it == devices_.end() || !it->second.description) {
      status = kAudioHardwareBadDeviceError;
    } else {
      // Its I/O callbacks go with it.
      for (auto p = ioProcs_.begin(); p != ioProcs_.end();) {
        if (p->second->device == deviceID) {
          p->second->started = false;
          orphans.push_back(p->second);
          p = ioProcs_.erase(p);
        } else {
          ++p;
        }
      }
      // Only input stream ids are released from streams_.
      for (AudioObjectID stream : it->second.inputStreamIDs) streams_.erase(stream);
      devices_.erase(it);
      deviceOrder_.erase(std::remove(deviceOrder_.begin(), deviceOrder_.end(), deviceID),
                         deviceOrder_.end());
      notes = notificationsLocked(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
    }
    recordLocked(HalCall::destroyAggregateDevice, deviceID, kNullIOProcID, status);
  }
  for (auto& proc : orphans) quiesce(proc);
  post(std::move(notes));
  return status;
}

// ---- I/O callbacks -----------------------------------------------------------------------

OSStatus SimHal::createIOProcIDWithBlock(AudioDeviceIOProcID& outIOProcID, AudioObjectID device,
                                         dispatch::QueuePtr queue, AudioDeviceIOBlock block) {
  // A null queue or block is refused after the device check. Ids come from a counter and are not
  // reused. Each callback gets its own HandlerGate on its queue.
  waitAtGate(HalCall::createIOProcID);
  dispatch::MutexLock guard(lock_);
  if (auto fault = takeCallFaultLocked(HalCall::createIOProcID);
      fault && (fault->status || fault->nothing)) {
    recordLocked(HalCall::createIOProcID, device, kNullIOProcID, fault->status);
    return fault->status;
  }
  OSStatus status = kAudioHardwareNoError;
  if (!devices_.count(device))
    status = kAudioHardwareBadDeviceError;
  else if (!queue || !block)
    status = kAudioHardwareIllegalOperationError;
  if (status != 0) {
    recordLocked(HalCall::createIOProcID, device, kNullIOProcID, status);
    return status;
  }
  auto proc = std::make_shared<IOProc>();
  proc->id = AudioDeviceIOProcID(nextIOProc_++);
  proc->device = device;
  proc->queue = std::move(queue);
  proc->block = std::move(block);
  proc->gate = std::make_shared<HandlerGate>(proc->queue);
  ioProcs_[proc->id] = proc;
  recordLocked(HalCall::createIOProcID, device, proc->id, 0);
  outIOProcID = proc->id;
  return kAudioHardwareNoError;
}

OSStatus SimHal::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  waitAtGate(HalCall::destroyIOProcID);
  std::shared_ptr<IOProc> proc;
  OSStatus status = kAudioHardwareNoError;
  {
    dispatch::MutexLock guard(lock_);
    auto it = ioProcs_.find(ioProcID);
    // The callback must belong to the given device, otherwise IllegalOperation. Clearing started
    // before erasing makes any cycle still queued yield nothing.
    if (auto fault = takeCallFaultLocked(HalCall::destroyIOProcID); fault && fault->status) {
      status = fault->status;
    } else if (it == ioProcs_.end() || it->second->device != device) {
      status = kAudioHardwareIllegalOperationError;
    } else {
      proc = it->second;
      proc->started = false;
      ioProcs_.erase(it);
    }
    recordLocked(HalCall::destroyIOProcID, device, ioProcID, status);
  }
  if (proc) quiesce(proc);
  return status;
}

OSStatus SimHal::deviceStart(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  waitAtGate(HalCall::deviceStart);
  std::shared_ptr<IOProc> proc;
  dispatch::Duration period{};
  dispatch::Duration wakeInterval{};
  {
    dispatch::MutexLock guard(lock_);
    OSStatus status = kAudioHardwareNoError;
    auto it = ioProcs_.find(ioProcID);
    auto dev = devices_.find(device);
    if (auto fault = takeCallFaultLocked(HalCall::deviceStart); fault && fault->status)
      status = fault->status;
    else if (dev == devices_.end())
      status = kAudioHardwareBadDeviceError;
    else if (ioProcID != kNullIOProcID && (it == ioProcs_.end() || it->second->device != device))
      status = kAudioHardwareIllegalOperationError;
    // Every outcome is recorded, including a null proc id and an already-started callback. Both of
    // those succeed without starting a second timer.
    recordLocked(HalCall::deviceStart, device, ioProcID, status);
    if (status != 0) return status;
    if (ioProcID == kNullIOProcID || it->second->started) return kAudioHardwareNoError;
    proc = it->second;
    proc->started = true;
    period = cyclePeriod(dev->second);
    wakeInterval = wakeInterval_;
  }
  // The gate opens before the timer exists, so the first cycle can run. The timer holds only a
  // weak reference to the HAL and looks the callback up by id, so a HAL or callback destroyed
  // meanwhile makes cycles no-ops.
  proc->gate->open();
  auto timer = dispatch::makeTimerSource(proc->queue);
  std::weak_ptr<SimHal> weak = weak_from_this();
  AudioDeviceIOProcID id = proc->id;
  scheduleCycles(timer, period, wakeInterval, [weak, id](dispatch::Duration early) {
    if (auto self = weak.lock()) self->deliverCycle(id, early);
  });
  {
    dispatch::MutexLock guard(lock_);
    // If deviceStop or destroy ran between the two locked sections, the timer is neither stored
    // nor resumed, so it never fires. Storing it lets quiesce cancel it.
    if (!proc->started) return kAudioHardwareNoError;  // stopped meanwhile
    proc->timer = timer;
  }
  timer->resume();
  return kAudioHardwareNoError;
}

OSStatus SimHal::deviceStop(AudioObjectID device, AudioDeviceIOProcID ioProcID) {
  waitAtGate(HalCall::deviceStop);
  std::shared_ptr<IOProc> proc;
  {
    dispatch::MutexLock guard(lock_);
    OSStatus status = kAudioHardwareNoError;
    auto it = ioProcs_.find(ioProcID);
    if (auto fault = takeCallFaultLocked(HalCall::deviceStop); fault && fault->status)
      status = fault->status;
    else if (!devices_.count(device))
      status = kAudioHardwareBadDeviceError;
    else if (ioProcID != kNullIOProcID && (it == ioProcs_.end() || it->second->device != device))
      status = kAudioHardwareIllegalOperationError;
    recordLocked(HalCall::deviceStop, device, ioProcID, status);
    if (status != 0) return status;
    if (ioProcID == kNullIOProcID) return kAudioHardwareNoError;
    proc = it->second;
    // Stopping an already stopped callback still quiesces it.
    proc->started = false;
  }
  quiesce(proc);
  return kAudioHardwareNoError;
}

// The timer is taken under the lock but cancelled outside it.
void SimHal::quiesce(const std::shared_ptr<IOProc>& proc) {
  std::shared_ptr<dispatch::TimerSource> timer;
  {
    dispatch::MutexLock guard(lock_);
    timer = std::move(proc->timer);
    proc->timer.reset();
  }
  if (timer) timer->cancel();
  // A cycle under way finishes before the caller goes on, unless the caller
  // is that cycle's own block.
  proc->gate->close();
}

// sampleTime advances even for a stalled cycle, so a stall leaves a gap in the block's sample
// times, while cycles counts only delivered ones. Tap audio takes precedence over the device's own
// signal.
std::optional<SimHal::Cycle> SimHal::nextCycleLocked(IOProc& proc) {
  if (!proc.started) return std::nullopt;
  auto dev = devices_.find(proc.device);
  if (dev == devices_.end()) return std::nullopt;
  const SimDevice& device = dev->second;
  Cycle cycle;
  cycle.frames = device.bufferFrames;
  cycle.shape = deliveryLocked(device.id);
  cycle.period = cyclePeriod(device);
  cycle.sampleTime = proc.sampleTime;
  proc.sampleTime += device.bufferFrames;
  if (cycle.shape.stalled) return std::nullopt;
  ++proc.cycles;
  cycle.inputFormat = device.inputFormat;
  cycle.inputStreams = device.inputStreams;
  cycle.outputStreams = device.outputStreams;
  cycle.signal = device.taps.empty() ? device.signal : tapSignalLocked(device.taps);
  return cycle;
}

// The callback is re-found by id on each tick, so a destroyed one is skipped. Inside the gate the
// cycle is taken under lock_ again, which drops ticks that arrive after a stop. Buffers are built,
// and the block is called, without lock_ held, so the block may call back into the HAL. The output
// list is null for a device with no output streams.
void SimHal::deliverCycle(AudioDeviceIOProcID id, dispatch::Duration early) {
  std::shared_ptr<IOProc> proc;
  {
    dispatch::MutexLock guard(lock_);
    auto it = ioProcs_.find(id);
    if (it == ioProcs_.end()) return;
    proc = it->second;
  }
  proc->gate->run([&] {
    std::optional<Cycle> cycle;
    {
      dispatch::MutexLock guard(lock_);
      cycle = nextCycleLocked(*proc);
    }
    if (!cycle) return;
    cycle->early = early;
    CycleBuffers input = inputBuffers(*cycle);
    std::optional<CycleBuffers> output;
    if (!cycle->outputStreams.empty()) output.emplace(outputBuffers(*cycle));
    CycleTimes times = cycleTimes(*cycle);
    proc->block(&times.now, input.list.get(), &times.input, output ? output->list.get() : nullptr,
                &times.output);
  });
}

}  // namespace platform::sim
