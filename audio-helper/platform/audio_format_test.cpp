/*
 * Tests AudioFormat's reading of stream descriptions and AudioPCMBuffer's memory layout. A case
 * table feeds hand-built descriptions into fromStreamDescription, then checks both the result and
 * that each accepted format, once described again, reads back as itself. The buffer tests check
 * which creations fail and the channel count and byte size of each block after setFrameLength.
 * They also check clamping to capacity and that the typed channel pointers write into the list's
 * own blocks.
 */
#include "audio-helper/platform/audio_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio-helper/platform/pcm_buffer.h"

namespace platform {
namespace {

// Builds a self-consistent packed description that cases then break one field at a time. Frame
// bytes are bits/8 times the channels when interleaved, or one channel otherwise: 32-bit stereo
// gives 8 interleaved and 4 non-interleaved.
AudioStreamBasicDescription describe(std::uint32_t flags, std::uint32_t bits,
                                     std::uint32_t channels, double rate = 48000) {
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  d.mFormatFlags = flags | kAudioFormatFlagIsPacked;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = bits;
  const bool nonInterleaved = flags & kAudioFormatFlagIsNonInterleaved;
  d.mBytesPerFrame = bits / 8 * (nonInterleaved ? 1 : channels);
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mFramesPerPacket = 1;
  return d;
}

constexpr auto kFloat = kAudioFormatFlagIsFloat;
constexpr auto kInt = kAudioFormatFlagIsSignedInteger;
constexpr auto kNonInterleaved = kAudioFormatFlagIsNonInterleaved;

TEST(AudioFormat, FromStreamDescription) {
  struct Case {
    const char* name;
    AudioStreamBasicDescription asbd;
    std::optional<AudioFormat> want;
  };
  auto tap = describe(kFloat | kNonInterleaved, 32, 2, 44100);
  // Bit 1 is the big-endian flag, so this description differs from a valid one only in byte order.
  auto bigEndian = describe(kFloat | (1u << 1), 32, 2);
  auto notPcm = describe(kFloat, 32, 2);
  // Only the format code changes, so the format ID alone must cause the rejection.
  notPcm.mFormatID = fourCharCode("aac ");
  auto badFrameBytes = describe(kInt, 16, 2);
  // An int16 stereo frame is 4 bytes; 6 contradicts the flags and bit depth.
  badFrameBytes.mBytesPerFrame = 6;
  auto negativeRate = describe(kFloat, 32, 2, -1);
  auto nanRate = describe(kFloat, 32, 2, std::nan(""));
  const Case cases[] = {
      {"float32 non-interleaved tap", tap, AudioFormat{CommonFormat::float32, 44100, 2, false}},
      {"float32 interleaved", describe(kFloat, 32, 2),
       AudioFormat{CommonFormat::float32, 48000, 2, true}},
      {"float64 mono", describe(kFloat, 64, 1), AudioFormat{CommonFormat::float64, 48000, 1, true}},
      {"int16 stereo", describe(kInt, 16, 2), AudioFormat{CommonFormat::int16, 48000, 2, true}},
      {"int32 non-interleaved", describe(kInt | kNonInterleaved, 32, 6),
       AudioFormat{CommonFormat::int32, 48000, 6, false}},
      {"zero rate is kept for the caller to judge", describe(kFloat, 32, 1, 0),
       AudioFormat{CommonFormat::float32, 0, 1, true}},
      {"24-bit integer", describe(kInt, 24, 2), std::nullopt},
      {"big-endian", bigEndian, std::nullopt},
      {"not linear PCM", notPcm, std::nullopt},
      {"no channels", describe(kFloat, 32, 0), std::nullopt},
      {"frame size disagrees", badFrameBytes, std::nullopt},
      {"negative rate", negativeRate, std::nullopt},
      {"NaN rate", nanRate, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AudioFormat::fromStreamDescription(c.asbd), c.want);
    // Only accepted cases have a format to describe and read back.
    if (c.want) {
      // The description of the format reads back as the same format.
      EXPECT_EQ(AudioFormat::fromStreamDescription(c.want->streamDescription()), c.want);
    }
  }
}

// The third argument of floatPCMFormat shows up as the interleaved field: false reads back as
// non-interleaved, true as interleaved.
TEST(AudioFormat, ReadsTheHalsFloatFormats) {
  EXPECT_EQ(AudioFormat::fromStreamDescription(floatPCMFormat(44100, 2, false)),
            (AudioFormat{CommonFormat::float32, 44100, 2, false}));
  EXPECT_EQ(AudioFormat::fromStreamDescription(floatPCMFormat(48000, 1, true)),
            (AudioFormat{CommonFormat::float32, 48000, 1, true}));
}

TEST(AudioPCMBuffer, CreationFailures) {
  const auto mono = *AudioFormat::standard(CommonFormat::float32, 48000, 1, true);
  // A capacity of zero frames yields no buffer.
  EXPECT_EQ(AudioPCMBuffer::make(mono, 0), nullptr);
  EXPECT_EQ(AudioPCMBuffer::make(AudioFormat{CommonFormat::otherFormat, 48000, 1, true}, 16),
            nullptr);
  EXPECT_EQ(AudioPCMBuffer::make(AudioFormat{CommonFormat::float32, 48000, 0, true}, 16), nullptr);
  // A block larger than the list's 32-bit byte size cannot be described.
  const auto wide = *AudioFormat::standard(CommonFormat::float64, 48000, 8, true);
  // Interleaved float64 with 8 channels is 64 bytes per frame. At 4294967295 frames that far
  // exceeds what a 32-bit mDataByteSize holds, so make refuses.
  EXPECT_EQ(AudioPCMBuffer::make(wide, std::numeric_limits<std::uint32_t>::max()), nullptr);
}

TEST(AudioPCMBuffer, LayoutAndFrameLength) {
  struct Case {
    AudioFormat format;
    // Expected block count, channels in each block, sample stride, and bytes per frame within one
    // block.
    std::uint32_t blocks, channelsPerBlock, stride, bytesPerFrame;
  };
  const Case cases[] = {
      {AudioFormat{CommonFormat::float32, 48000, 2, true}, 1, 2, 2, 8},
      {AudioFormat{CommonFormat::float32, 48000, 3, false}, 3, 1, 1, 4},
      {AudioFormat{CommonFormat::int16, 16000, 1, true}, 1, 1, 1, 2},
      {AudioFormat{CommonFormat::float64, 96000, 2, false}, 2, 1, 1, 8},
  };
  for (const auto& c : cases) {
    auto buffer = AudioPCMBuffer::make(c.format, 100);
    ASSERT_NE(buffer, nullptr);
    // A new buffer holds no valid frames until setFrameLength is called.
    EXPECT_EQ(buffer->frameLength(), 0u);
    EXPECT_EQ(buffer->stride(), c.stride);
    const auto& list = buffer->audioBufferList();
    ASSERT_EQ(list.mNumberBuffers, c.blocks);
    buffer->setFrameLength(10);
    for (std::uint32_t b = 0; b < list.mNumberBuffers; ++b) {
      const auto& block = list.buffers()[b];
      EXPECT_EQ(block.mNumberChannels, c.channelsPerBlock);
      // Block sizes follow the frame length: 10 frames of interleaved float32 stereo give 10×8 =
      // 80 bytes.
      EXPECT_EQ(block.mDataByteSize, 10 * c.bytesPerFrame);
      EXPECT_NE(block.mData, nullptr);
    }
    buffer->setFrameLength(1000);  // clamped to the capacity
    EXPECT_EQ(buffer->frameLength(), 100u);
    // The byte size follows the clamped length, not the requested 1000.
    EXPECT_EQ(list.buffers()[0].mDataByteSize, 100 * c.bytesPerFrame);
    // Only the accessor of the buffer's own sample type answers.
    EXPECT_EQ(buffer->floatChannelData() != nullptr,
              c.format.commonFormat == CommonFormat::float32);
    EXPECT_EQ(buffer->int16ChannelData() != nullptr, c.format.commonFormat == CommonFormat::int16);
    // No case uses int32, so this accessor is null in every row.
    EXPECT_EQ(buffer->int32ChannelData(), nullptr);
  }
}

TEST(AudioPCMBuffer, ChannelPointersAreTheListBlocks) {
  auto buffer = AudioPCMBuffer::make(AudioFormat{CommonFormat::float32, 48000, 2, false}, 4);
  ASSERT_NE(buffer, nullptr);
  buffer->setFrameLength(4);
  // Frame 3 of channel 1, written through the typed pointer, must show up in block 1 of the list,
  // because both name the same memory.
  buffer->floatChannelData()[1][3] = 0.25f;
  const auto* right = static_cast<const float*>(buffer->audioBufferList().buffers()[1].mData);
  EXPECT_EQ(right[3], 0.25f);
  EXPECT_EQ(buffer->floatChannelData()[0][3], 0.0f);  // zeroed at creation
}

}  // namespace
}  // namespace platform
