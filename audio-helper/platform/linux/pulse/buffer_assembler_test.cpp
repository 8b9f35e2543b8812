/*
 * Checks that chunks of random length become whole 4096-frame buffers, in both tap layouts. Every
 * sample must land at its frame's position, and each buffer must carry the host time of its first
 * frame.
 */
#include "audio-helper/platform/linux/pulse/buffer_assembler.h"

#include <gtest/gtest.h>

#include <random>

namespace platform::linux_os::pulse {
namespace {

TEST(BufferAssembler, ServerPiecesBecomeWholeBuffersInTheTapsLayout) {
  for (bool interleaved : {false, true}) {
    const AudioFormat format{CommonFormat::float32, 48000, 2, interleaved};
    // Stereo at 48 kHz, 4096 frames per buffer, run once for each layout.
    BufferAssembler assembler(format, 4096);
    std::vector<float> left, right;
    std::vector<std::uint64_t> times;
    auto emit = [&](const AudioPCMBuffer& buffer, const AudioTime& when) {
      ASSERT_EQ(buffer.frameLength(), 4096u);
      ASSERT_TRUE(when.hostTimeValid);
      times.push_back(when.hostTime);
      // In the interleaved layout, both channels sit in data[0], stride samples apart per frame.
      const std::uint32_t stride = buffer.stride();
      float* const* data = buffer.floatChannelData();
      for (std::uint32_t f = 0; f < buffer.frameLength(); ++f) {
        left.push_back(interleaved ? data[0][f * stride] : data[0][f]);
        right.push_back(interleaved ? data[0][f * stride + 1] : data[1][f]);
      }
    };
    // Chunks of 1 to 480 frames; sample n of the left channel is n, of the
    // right -n; each chunk stamped exactly where its first frame lies.
    std::mt19937 random(5);
    // The generator has a fixed seed, so every run sees the same chunk lengths.
    std::uniform_int_distribution<std::uint32_t> size(1, 480);
    std::uint64_t frame = 0;
    // Feeds more than five buffers' worth of frames. With no flush, the last partial buffer is
    // never emitted.
    while (frame < 5 * 4096 + 100) {
      const std::uint32_t n = size(random);
      std::vector<float> chunk;
      for (std::uint32_t i = 0; i < n; ++i) {
        chunk.push_back(float(frame + i));
        chunk.push_back(-float(frame + i));
      }
      // The stamp is exact for each chunk: frame 48000 is stamped at 2e9 ns.
      const ClockServo::Stamp stamp{1'000'000'000 + frame * 1'000'000'000 / 48000, 1, false};
      assembler.add(chunk.data(), n, stamp, emit);
      frame += n;
    }
    ASSERT_EQ(times.size(), 5u) << "the partial sixth buffer is not delivered";
    for (std::size_t i = 0; i < left.size(); ++i) {
      ASSERT_EQ(left[i], float(i)) << "frame " << i << (interleaved ? " interleaved" : "");
      ASSERT_EQ(right[i], -float(i));
    }
    for (std::size_t b = 0; b < times.size(); ++b)
      EXPECT_NEAR(double(times[b]), 1e9 + b * 4096 * 1e9 / 48000, 1000) << "buffer " << b;
  }
}

}  // namespace
}  // namespace platform::linux_os::pulse
