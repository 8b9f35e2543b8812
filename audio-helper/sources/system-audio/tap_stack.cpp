/*
 * Wraps each platform call that builds a process-tap stack (the tap, its format, the private
 * aggregate device, the I/O callback and the device start) so that a nonzero status, or a zero or
 * null ID, becomes a `CaptureError` of the matching kind. `teardown` undoes the pieces in reverse
 * order. A builder records each piece in a `PendingStack`, whose destructor tears down without a
 * stop unless `release` was called. The version gates and rate formatting keep no state.
 */
#include "audio-helper/sources/system-audio/tap_stack.h"

#include <array>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio-helper/platform/host_info.h"

using namespace platform;

namespace tap_stack {

namespace {

// Compared with `atLeast`, so 14.2.0 itself allows taps.
constexpr OperatingSystemVersion kTapsVersion{14, 2, 0};
constexpr OperatingSystemVersion kPromptVersion{14, 4, 0};

CATapDescription tapDescription(const std::vector<AudioObjectID>& excluded,
                                const std::string& name) {
  // `createTap` and `setExcluded` both build from this, so an update changes only the exclusion
  // list and keeps the name, privacy and mute settings.
  CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses(excluded);
  description.name = name;
  description.isPrivate = true;
  description.muteBehavior = CATapMuteBehavior::CATapUnmuted;
  return description;
}

}  // namespace

SystemGates systemGates() {
  SystemGates gates;
  // With no version reported, the defaults stay: taps allowed, no prompt.
  if (auto version = hostInfo().operatingSystemVersion()) {
    gates.taps = version->atLeast(kTapsVersion);
    gates.permissionPrompt = version->atLeast(kPromptVersion);
  }
  return gates;
}

Tap createTap(const std::vector<AudioObjectID>& excluded, const std::string& name) {
  const CATapDescription description = tapDescription(excluded, name);
  Tap tap{0, description.uuid};
  OSStatus status = hal().createProcessTap(description, tap.id);
  // A zero ID counts as failure even when the status is 0.
  if (status != 0 || tap.id == 0) throw CaptureError(CaptureError::Kind::cannotCreateTap, status);
  return tap;
}

OSStatus setExcluded(AudioObjectID tap, const std::vector<AudioObjectID>& excluded,
                     const std::string& name) {
  const AudioObjectPropertyAddress address{kAudioTapPropertyDescription,
                                           kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  return hal().setPropertyData(tap, address, tapDescription(excluded, name));
}

AudioStreamBasicDescription readTapFormat(AudioObjectID tap) {
  AudioStreamBasicDescription format;
  std::uint32_t size = sizeof format;
  const AudioObjectPropertyAddress address{kAudioTapPropertyFormat, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  OSStatus status = hal().getPropertyData(tap, address, size, &format);
  if (status != 0) throw CaptureError(CaptureError::Kind::cannotGetFormat, status);
  return format;
}

AudioObjectID createAggregate(const std::string& name, const std::string& uid,
                              const std::string& tapUUID) {
  // The aggregate wraps only the one tap, referred to by the UUID that `createTap` returned, with
  // drift compensation on and the tap's auto start off.
  AggregateDeviceDescription description = {
      {kAudioAggregateDeviceNameKey, name},
      {kAudioAggregateDeviceUIDKey, uid},
      {kAudioAggregateDeviceIsPrivateKey, true},
      {kAudioAggregateDeviceTapAutoStartKey, false},
      {kAudioAggregateDeviceTapListKey,
       nlohmann::json::array(
           {{{kAudioSubTapUIDKey, tapUUID}, {kAudioSubTapDriftCompensationKey, true}}})},
  };
  AudioObjectID aggregate = 0;
  OSStatus status = hal().createAggregateDevice(description, aggregate);
  if (status != 0 || aggregate == 0)
    throw CaptureError(CaptureError::Kind::cannotCreateAggregate, status);
  return aggregate;
}

AudioDeviceIOProcID createIOProc(AudioObjectID aggregate, dispatch::QueuePtr queue,
                                 AudioDeviceIOBlock block) {
  AudioDeviceIOProcID proc = kNullIOProcID;
  OSStatus status =
      hal().createIOProcIDWithBlock(proc, aggregate, std::move(queue), std::move(block));
  if (status != 0 || proc == kNullIOProcID)
    throw CaptureError(CaptureError::Kind::cannotCreateIOProc, status);
  return proc;
}

void startDevice(const Resources& stack) {
  OSStatus status = hal().deviceStart(stack.aggregateID, stack.ioProcID);
  if (status != 0) throw CaptureError(CaptureError::Kind::cannotStartDevice, status);
}

OSStatus teardown(const Resources& stack, bool started) {
  OSStatus stopStatus = 0;
  // The status of each destroy call is ignored, so every existing piece is attempted even when an
  // earlier call fails.
  if (started) stopStatus = hal().deviceStop(stack.aggregateID, stack.ioProcID);
  if (stack.aggregateID != 0) {
    // The I/O callback belongs to the aggregate, so it is destroyed only when an aggregate exists.
    if (stack.ioProcID != kNullIOProcID)
      (void)hal().destroyIOProcID(stack.aggregateID, stack.ioProcID);
    (void)hal().destroyAggregateDevice(stack.aggregateID);
  }
  if (stack.tapID != 0) (void)hal().destroyProcessTap(stack.tapID);
  return stopStatus;
}

PendingStack::~PendingStack() {
  // An unreleased stack was never started, so no stop is issued.
  if (!released_) teardown(resources_, false);
}

Resources PendingStack::release() {
  released_ = true;
  return resources_;
}

std::string rateText(double rate) {
  std::array<char, 64> buffer{};
  // `to_chars` gives the shortest form that reads back exactly. For example, 48000 becomes
  // "48000", which gets ".0", while 22050.5 already has a point. Text with an exponent, or "inf"
  // and "nan" (matched by 'n'), is left as is.
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), rate);
  std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

}  // namespace tap_stack
