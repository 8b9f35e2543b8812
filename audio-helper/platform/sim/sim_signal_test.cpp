/*
 * Checks the simulated signals against their definitions. A sine must match a long-double
 * reference formula at its start, near one second and ten hours in. Samples must not depend on the
 * block sizes or strides used to fill them. A beeping tone must equal the sine while on and exact
 * zeros while off, and a mix must be the sum per sample. Every check goes through `filled`, so
 * each one also verifies that the slots between strided samples stay unwritten.
 */
#include "audio-helper/platform/sim/sim_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using platform::sim::mix;
using platform::sim::Signal;
using platform::sim::sine;
using platform::sim::tone;

// `frames` samples of `channel` from `first`, filled in blocks of the given
// sizes in turn (the last size repeats), interleaved with `stride` - 1 other
// samples that must stay untouched.
std::vector<float> filled(const Signal& signal, std::uint64_t first, std::size_t frames,
                          std::vector<std::size_t> blocks, std::size_t stride = 1,
                          std::uint32_t channel = 0) {
  // Every slot starts as -7 so that a write landing between strides shows up in the check below.
  std::vector<float> out(frames * stride, -7.0f);
  std::size_t done = 0;
  for (std::size_t b = 0; done < frames; ++b) {
    // Block b takes the b-th size, clamped to the last one, and the final block is cut to what
    // remains. With sizes {1, 7, 4096} and 60000 frames, the blocks run 1, 7, then fourteen of
    // 4096, then 60000 - 8 - 57344 = 2648.
    const std::size_t n = std::min(blocks[std::min(b, blocks.size() - 1)], frames - done);
    // Each block starts at frame `first + done` and at slot `done * stride`, so consecutive blocks
    // join without a gap or overlap.
    signal.fill(first + done, channel, out.data() + done * stride, n, stride);
    done += n;
  }
  std::vector<float> samples;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Only every stride-th slot belongs to the channel; every other slot must still hold the
    // sentinel.
    if (i % stride == 0) {
      samples.push_back(out[i]);
    } else {
      EXPECT_EQ(out[i], -7.0f) << "a sample between the strides was written, at " << i;
    }
  }
  return samples;
}

double formula(double hz, double rate, double amplitude, std::uint64_t frame) {
  // In long double, and the phase reduced exactly, so that a frame ten
  // hours in is as exact as frame 0.
  const long double cycles = static_cast<long double>(hz) * frame / rate;
  // Only the fractional cycle is kept, so sin always gets a small argument. For 440 Hz at 44100
  // Hz, frame 44100 gives cycles = 440, phase 0 and a sample of 0.
  const long double phase = cycles - std::floor(cycles);
  return amplitude * std::sin(2 * std::numbers::pi_v<long double> * phase);
}

TEST(SimSignal, ASineFollowsItsFormulaFromTheStartToTenHoursIn) {
  struct Case {
    std::string label;
    double hz;
    double rate;
  };
  const std::vector<Case> cases = {
      {"whole frequency, 44.1 kHz", 440, 44100},
      {"whole frequency, 48 kHz", 660, 48000},
      {"a frequency that is no divisor of the rate", 997, 48000},
      {"a fractional frequency", 440.5, 44100},
      {"a fractional rate", 1000, 22050.5},
  };
  // Ten hours at 48 kHz is 1,728,000,000 frames, used as a start frame for every case whatever its
  // rate.
  const std::uint64_t tenHours = 36000ull * 48000;
  for (const Case& c : cases) {
    const Signal signal = sine(c.hz, c.rate, 0.3f);
    // The three starts are frame 0, three frames before the truncated one-second mark (so the
    // 600-frame block crosses it), and ten hours in.
    for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t(c.rate) - 3, tenHours}) {
      const std::vector<float> samples = filled(signal, first, 600, {600});
      for (std::size_t i = 0; i < samples.size(); ++i) {
        // The float sample is held to within 1e-6 of the long-double reference at amplitude 0.3.
        ASSERT_NEAR(samples[i], formula(c.hz, c.rate, 0.3, first + i), 1e-6)
            << c.label << ", frame " << first + i;
      }
    }
  }
}

TEST(SimSignal, BlocksAndStridesDoNotChangeTheSamples) {
  const std::vector<std::pair<std::string, Signal>> signals = {
      {"sine", sine(440, 44100, 0.3f)},
      {"beeping tone", tone(440, 44100, 0.3f, 17640, 8820)},
      {"fractional tone", tone(440.5, 44100, 0.3f, 1000, 333)},
      {"per-sample function",
       [](std::uint64_t frame, std::uint32_t channel) { return float(frame % 101) + channel; }},
      {"mix", mix({sine(440, 44100), tone(660, 44100, 0.2f, 500, 700)})},
  };
  for (const auto& [label, signal] : signals) {
    // A start at 2^33 puts every frame index beyond what 32 bits can hold.
    for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{17000}, std::uint64_t{1} << 33}) {
      const std::vector<float> whole = filled(signal, first, 60000, {60000});
      // Uneven blocks with stride 2, then 512-frame blocks with stride 3, must each reproduce the
      // single 60000-frame fill exactly.
      EXPECT_EQ(filled(signal, first, 60000, {1, 7, 4096, 511, 2205, 26460}, 2), whole) << label;
      EXPECT_EQ(filled(signal, first, 60000, {512}, 3), whole) << label;
      // The one-sample call operator must agree exactly with what `fill` wrote at the same frame.
      EXPECT_EQ(signal(first + 12345, 0), whole[12345]) << label;
    }
  }
}

TEST(SimSignal, ABeepingToneIsTheSineWhileOnAndExactSilenceWhileOff) {
  // 400 ms on, 200 ms off at 44.1 kHz.
  const Signal beeps = tone(440, 44100, 0.3f, 17640, 8820);
  const std::vector<float> sine440 = filled(sine(440, 44100, 0.3f), 0, 3 * 26460, {26460});
  const std::vector<float> samples = filled(beeps, 0, 3 * 26460, {4096});
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The period is 17640 + 8820 = 26460 frames. Frame 20000 sits at 20000 in its period, which is
    // not below 17640, so it is off and must be 0.
    const bool on = i % 26460 < 17640;
    ASSERT_EQ(samples[i], on ? sine440[i] : 0.0f) << "frame " << i;
  }
  // Either count 0: a steady tone.
  EXPECT_EQ(filled(tone(440, 44100, 0.3f, 17640, 0), 0, 3 * 26460, {4096}), sine440);
}

TEST(SimSignal, AMixIsTheSumAndSilenceIsZeros) {
  const Signal one = [](std::uint64_t frame, std::uint32_t channel) {
    return float(frame) + 0.5f * channel;
  };
  const Signal two = [](std::uint64_t, std::uint32_t) { return 100.0f; };
  // This reads channel 1 of frames 10 to 13 with stride 2. `one` gives frame + 0.5, the empty
  // Signal adds nothing and `two` adds 100, so frame 10 yields 110.5.
  const std::vector<float> mixed = filled(mix({one, Signal(), two}), 10, 4, {4}, 2, 1);
  EXPECT_EQ(mixed, (std::vector<float>{110.5f, 111.5f, 112.5f, 113.5f}));
  EXPECT_EQ(filled(mix({}), 10, 3, {3}), std::vector<float>(3, 0.0f));
  // An empty mix tests false, just as a default Signal does.
  EXPECT_FALSE(mix({}));
  // A Signal built from nullptr still fills, with zeros.
  EXPECT_EQ(filled(Signal(nullptr), 10, 3, {3}, 2), std::vector<float>(3, 0.0f));
}

}  // namespace
