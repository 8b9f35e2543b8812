/*
 * Pins down what the HAL types must keep: how four-character codes and statuses are read and
 * printed, the byte layout of buffer lists, what a float PCM frame holds, how a global tap is set
 * up, and that listener blocks compare by identity.
 */
#include "audio-helper/platform/hal_types.h"

#include <gtest/gtest.h>

#include <regex>

#include "audio-helper/platform/hal.h"

namespace {

using namespace platform;

// Each constant is its four characters read most significant byte first; in text a byte that is
// not printable comes out as '.', so 0x00616263 gives ".abc".
TEST(HalTypes, FourCharacterCodesReadTheirBytesBigEndian) {
  EXPECT_EQ(kAudioHardwareUnknownPropertyError, 2003332927);  // bytes 77 68 6f 3f
  EXPECT_EQ(kAudioHardwareIllegalOperationError, 1852797029);
  EXPECT_EQ(kAudioDeviceTransportTypeAutoAggregate, 0x66677270u);
  EXPECT_EQ(kAudioDeviceTransportTypeUSB, 0x75736220u);
  EXPECT_EQ(fourCharText(kAudioHardwarePropertyDefaultInputDevice), "dIn ");
  EXPECT_EQ(fourCharText(0x00616263), ".abc");
}

// Zero prints as noErr; any other value prints as its decimal number, with the quoted characters
// added only when all four bytes lie between space and '~', so a zero, control, DEL or high byte
// leaves just the number.
TEST(HalTypes, DescribeStatusRendersCoreAudioResults) {
  struct Case {
    std::int32_t status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "noErr"},
      {-50, "-50"},
      {0x77686F3F, "2003332927 ('who?')"},
      {0x6E6F7065, "1852797029 ('nope')"},
      {0x21737464, "561214564 ('!std')"},
      {0x20202020, "538976288 ('    ')"},
      {0x7E7E7E7E, "2122219134 ('~~~~')"},
      {0x6E6F7000, "1852796928"},                              // a zero byte
      {0x1F6F7065, "527396965"},                               // a control byte
      {0x6E6F707F, "1852797055"},                              // DEL
      {static_cast<std::int32_t>(0xE2808000u), "-494895104"},  // bytes above ASCII
      {1, "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeStatus(c.status), c.text) << c.status;
}

// The size is an 8-byte header plus 16 bytes per buffer: 0 buffers give 8, 1 gives 24 and 2 give
// 40.
TEST(HalTypes, BufferListsHaveTheirPlatformLayout) {
  EXPECT_EQ(audioBufferListSize(0), 8u);
  EXPECT_EQ(audioBufferListSize(1), 24u);
  EXPECT_EQ(audioBufferListSize(2), 40u);
  // Never cut to 32 bits: a list of 2^30 buffers needs 16 GiB and 8 bytes.
  EXPECT_EQ(audioBufferListSize(std::uint32_t{1} << 30), (std::size_t{1} << 34) + 8);

  // A fresh list holds its count and null data pointers, and list[i] writes the same buffer that
  // get()->buffers() reads.
  OwnedAudioBufferList list(3);
  ASSERT_EQ(list.get()->mNumberBuffers, 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    list[i].mNumberChannels = i + 1;
    EXPECT_EQ(list.get()->buffers()[i].mData, nullptr);
  }
  EXPECT_EQ(list.get()->buffers()[2].mNumberChannels, 3u);
}

// Interleaved stereo puts both 4-byte samples in one 8-byte frame; non-interleaved keeps one
// channel per buffer, so a frame is 4 bytes and the flag is set.
TEST(HalTypes, FloatFormatsDescribeTheirFrames) {
  AudioStreamBasicDescription interleaved = floatPCMFormat(48000, 2);
  EXPECT_EQ(interleaved.mBytesPerFrame, 8u);
  EXPECT_EQ(interleaved.mFormatFlags & kAudioFormatFlagIsNonInterleaved, 0u);
  AudioStreamBasicDescription planar = floatPCMFormat(44100, 2, false);
  EXPECT_EQ(planar.mBytesPerFrame, 4u);
  EXPECT_NE(planar.mFormatFlags & kAudioFormatFlagIsNonInterleaved, 0u);
}

// Each call gets its own uppercase hex UUID in 8-4-4-4-12 groups, even with an empty process list.
TEST(HalTypes, AStereoGlobalTapExcludesItsProcessesUnderAFreshUUID) {
  auto a = CATapDescription::stereoGlobalTapButExcludeProcesses({7, 9});
  auto b = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  EXPECT_EQ(a.processes, (std::vector<AudioObjectID>{7, 9}));
  EXPECT_TRUE(a.exclusive);
  EXPECT_TRUE(a.mixdown);
  EXPECT_FALSE(a.mono);
  EXPECT_TRUE(std::regex_match(a.uuid, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
      << a.uuid;
  EXPECT_NE(a.uuid, b.uuid);
}

// Two blocks made from the same lambda differ; only a copy of a block compares equal to it.
TEST(HalTypes, AListenerBlockIsKnownByItsIdentity) {
  auto fn = [](std::uint32_t, const AudioObjectPropertyAddress*) {};
  auto a = makePropertyListenerBlock(fn);
  auto b = makePropertyListenerBlock(fn);
  EXPECT_NE(a, b);
  auto copy = a;
  EXPECT_EQ(copy, a);
}

}  // namespace
