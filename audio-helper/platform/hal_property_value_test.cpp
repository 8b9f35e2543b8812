/*
 * Checks the delivery rules of property values. A table of reads with given block sizes and null
 * blocks is compared against the expected status and byte count, followed by the string-reference
 * read and the layout of a stream configuration.
 */
#include "audio-helper/platform/hal_property_value.h"

#include <array>
#include <cstdint>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(HalPropertyValue, ABlockReceivesWhatTheRulesAllow) {
  struct Case {
    const char* name;
    HalPropertyValue value;
    std::uint32_t blockSize;
    bool nullBlock;
    OSStatus status;
    std::uint32_t delivered;  // bytes, when the read succeeds
  };
  // The 48000.0 value is an 8-byte double against a 4-byte block. A 3-byte block holds no whole
  // 4-byte ID, so that read succeeds and delivers 0 bytes.
  const Case cases[] = {
      {"a fixed value that fits", HalPropertyValue::fixed(std::uint32_t(7)), 8, false, 0, 4},
      {"a fixed value too big for the block", HalPropertyValue::fixed(48000.0), 4, false,
       kAudioHardwareBadPropertySizeError, 0},
      {"a list delivers whole items", HalPropertyValue::list({1, 2, 3}), 10, false, 0, 8},
      {"a list into no room", HalPropertyValue::list({1, 2, 3}), 3, false, 0, 0},
      {"bytes to deliver need a block", HalPropertyValue::list({1}), 4, true,
       kAudioHardwareIllegalOperationError, 0},
      {"an empty list needs none", HalPropertyValue::list({}), 4, true, 0, 0},
      {"a string is not bytes", HalPropertyValue::string("Mic"), 8, false,
       kAudioHardwareUnsupportedOperationError, 0},
      {"an opaque value cannot be read", HalPropertyValue::opaque(), 64, false,
       kAudioHardwareUnsupportedOperationError, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block is always 64 bytes; `blockSize` only tells the read how much room to assume.
    std::array<std::uint8_t, 64> block{};
    std::uint32_t size = c.blockSize;
    EXPECT_EQ(c.value.read(size, c.nullBlock ? nullptr : block.data()), c.status);
    // On failure the size must come back unchanged, so the expected value is the block size that
    // was passed in.
    EXPECT_EQ(size, c.status == kAudioHardwareNoError ? c.delivered : c.blockSize);
  }
}

TEST(HalPropertyValue, AStringArrivesAsAReferenceInABlockThatHoldsOne) {
  const HalPropertyValue name = HalPropertyValue::string("Mic");
  EXPECT_EQ(name.size(), kStringRefSize);
  StringRef out;
  std::uint32_t size = kStringRefSize - 1;
  EXPECT_EQ(name.readString(size, out), kAudioHardwareBadPropertySizeError);
  size = kStringRefSize;
  EXPECT_EQ(name.readString(size, out), kAudioHardwareNoError);
  EXPECT_EQ(out, "Mic");
  size = kStringRefSize;
  // A bytes value fails the string read with a size error, not with an unsupported-operation
  // error.
  EXPECT_EQ(HalPropertyValue::fixed(1).readString(size, out), kAudioHardwareBadPropertySizeError);
}

TEST(HalPropertyValue, AStreamConfigurationHoldsOneBufferPerStream) {
  const HalPropertyValue none = HalPropertyValue::streamConfiguration({});
  const HalPropertyValue two = HalPropertyValue::streamConfiguration({2, 6});
  EXPECT_EQ(none.size(), audioBufferListSize(0));
  ASSERT_EQ(two.size(), audioBufferListSize(2));
  std::uint32_t count = 0;
  std::memcpy(&count, two.data.data(), sizeof count);
  AudioBuffer second;
  // The second buffer starts at audioBufferListSize(1), 24 bytes in, after the 8-byte header and
  // the first 16-byte buffer.
  std::memcpy(&second, two.data.data() + audioBufferListSize(1), sizeof second);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(second.mNumberChannels, 6u);
}

}  // namespace
}  // namespace platform
