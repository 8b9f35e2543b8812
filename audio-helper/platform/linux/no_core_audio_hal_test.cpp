/*
 * Checks that every Hal call returns the unsupported-operation status and writes nothing. Each
 * out-parameter is preset to a known value, the call is made, and the preset value is checked
 * again.
 */
#include "audio-helper/platform/linux/no_core_audio_hal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace platform;

TEST(NoCoreAudioHal, EveryCallIsUnsupportedAndLeavesOutputsAlone) {
  linux_os::NoCoreAudioHal hal;
  AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultInputDevice,
                                     kAudioObjectPropertyScopeGlobal,
                                     kAudioObjectPropertyElementMain};
  const OSStatus unsupported = kAudioHardwareUnsupportedOperationError;
  // Pins the status's numeric value, because the helper's messages print that number.
  EXPECT_EQ(unsupported, 1970171760);
  EXPECT_FALSE(hal.hasProperty(kAudioObjectSystemObject, address));

  // A size of zero must come back unchanged, just as the other preset outputs below.
  std::uint32_t size = 0;
  EXPECT_EQ(hal.getPropertyDataSize(kAudioObjectSystemObject, address, size), unsupported);
  EXPECT_EQ(size, 0u);
  AudioObjectID device = 0;
  size = sizeof device;
  EXPECT_EQ(hal.getPropertyData(kAudioObjectSystemObject, address, size, &device), unsupported);
  EXPECT_EQ(device, 0u);
  StringRef name;
  // The size is preset as a real caller would set it for a string property; the name must still
  // stay empty.
  size = kStringRefSize;
  EXPECT_EQ(hal.getPropertyData(40, address, size, name), unsupported);
  EXPECT_FALSE(name.has_value());

  auto block = makePropertyListenerBlock([](std::uint32_t, const AudioObjectPropertyAddress*) {});
  // Registration with a null queue still just returns the status and keeps nothing, so removing
  // the same block fails too.
  EXPECT_EQ(hal.addPropertyListenerBlock(1, address, nullptr, block), unsupported);
  EXPECT_EQ(hal.removePropertyListenerBlock(1, address, nullptr, block), unsupported);

  AudioObjectID tap = 0;
  EXPECT_EQ(hal.createProcessTap(CATapDescription::stereoGlobalTapButExcludeProcesses({}), tap),
            unsupported);
  EXPECT_EQ(tap, 0u);
  AudioObjectID aggregate = 0;
  EXPECT_EQ(hal.createAggregateDevice({{kAudioAggregateDeviceNameKey, "x"}}, aggregate),
            unsupported);
  EXPECT_EQ(aggregate, 0u);
  // The id starts as the null id and must stay so. The start, stop and destroy calls after it then
  // run on that null id, and each still returns the status.
  AudioDeviceIOProcID proc = kNullIOProcID;
  EXPECT_EQ(hal.createIOProcIDWithBlock(proc, 7, nullptr, nullptr), unsupported);
  EXPECT_EQ(proc, kNullIOProcID);
  EXPECT_EQ(hal.deviceStart(7, proc), unsupported);
  EXPECT_EQ(hal.deviceStop(7, proc), unsupported);
  EXPECT_EQ(hal.destroyIOProcID(7, proc), unsupported);
  EXPECT_EQ(hal.destroyAggregateDevice(7), unsupported);
  EXPECT_EQ(hal.destroyProcessTap(7), unsupported);
}

}  // namespace
