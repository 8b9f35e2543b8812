#include "audio-helper/platform/linux/pulse/tap_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace platform::linux_os::pulse {
namespace {

constexpr double kRate = 48000;
constexpr std::uint64_t kStart = 1'000'000'000;

std::uint64_t at(std::uint64_t frame) { return kStart + frame * 1'000'000'000 / 48000; }

// The samples that are not silence.
std::vector<float> voiced(const std::vector<float>& heard) {
  std::vector<float> out;
  std::copy_if(heard.begin(), heard.end(), std::back_inserter(out), [](float v) { return v != 0; });
  return out;
}

// A mono source whose sample n has the value `base + n`.
std::vector<float> ramp(float base, std::uint32_t frames) {
  std::vector<float> v;
  for (std::uint32_t i = 0; i < frames; ++i) v.push_back(base + float(i));
  return v;
}

TEST(TapMixer, SourcesLandWhereTheirTimesSayAndAreSummed) {
  TapMixer mixer(kRate, 1, 480);
  // Source 1 covers the whole first cycle; source 2 starts 100 frames in.
  auto a = ramp(0, 960);
  auto b = ramp(1000, 200);
  mixer.add(1, a.data(), 960, at(0));
  mixer.add(2, b.data(), 200, at(100));
  std::vector<float> out;
  mixer.mix(at(0), out);
  ASSERT_EQ(out.size(), 480u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[99], 99);
  EXPECT_EQ(out[100], 100 + 1000);
  EXPECT_EQ(out[299], 299 + 1199);
  EXPECT_EQ(out[300], 300) << "source 2 ran out: silence from it";
  mixer.mix(at(480), out);
  EXPECT_EQ(out[0], 480) << "the second cycle goes on where the first stopped";
  EXPECT_EQ(out[479], 959);
}

TEST(TapMixer, ASourceThatEndsIsMixedToItsEndThenDropped) {
  TapMixer mixer(kRate, 1, 480);
  auto a = ramp(1, 720);
  mixer.add(1, a.data(), 720, at(0));
  mixer.end(1);
  std::vector<float> out;
  mixer.mix(at(0), out);
  EXPECT_EQ(out[479], 480) << "what it held is still heard";
  EXPECT_EQ(mixer.sourceCount(), 1u);
  mixer.mix(at(480), out);
  EXPECT_EQ(out[239], 720) << "to its last sample";
  EXPECT_EQ(out[240], 0);
  EXPECT_EQ(mixer.sourceCount(), 0u) << "then it is gone";
  // One added to again after its end (a new stream of it) carries on; one
  // that holds nothing goes at once.
  auto b = ramp(1, 480);
  mixer.add(2, b.data(), 480, at(960));
  mixer.end(2);
  mixer.add(2, b.data(), 480, at(1440));
  mixer.mix(at(960), out);
  mixer.mix(at(1440), out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(mixer.sourceCount(), 1u);
  mixer.end(2);
  EXPECT_EQ(mixer.sourceCount(), 0u);
}

TEST(TapMixer, OldAudioIsDroppedAndAGapIsSilence) {
  TapMixer mixer(kRate, 1, 480);
  auto early = ramp(0, 480);
  mixer.add(1, early.data(), 480, at(0));
  std::vector<float> out;
  // The first cycle mixed comes later than this audio: none of it is heard.
  mixer.mix(at(960), out);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0);
  // A chunk 50 ms past where the source ended starts it afresh there.
  auto later = ramp(5000, 480);
  mixer.add(1, later.data(), 480, at(1440 + 2400));
  mixer.mix(at(1440 + 2400), out);
  EXPECT_EQ(out[0], 5000);
}

// A source's servo restarts its line while audio is held but not mixed
// yet: a chunk stamped 30 ms past the held end, or 30 ms before it. The
// held audio is all heard either way, and the chunk lands at its stamp.
TEST(TapMixer, AJumpOfASourcesLineKeepsItsHeldAudio) {
  struct Case {
    const char* what;
    std::int64_t jumpFrames;
  };
  for (const Case& c : {Case{"ahead", 1440}, Case{"back", -1440}}) {
    SCOPED_TRACE(c.what);
    TapMixer mixer(kRate, 1, 480);
    auto held = ramp(1, 4800);
    mixer.add(1, held.data(), 4800, at(4800));
    auto chunk = ramp(10000, 480);
    const std::uint64_t chunkAt = at(std::uint64_t(9600 + c.jumpFrames));
    mixer.add(1, chunk.data(), 480, chunkAt);
    std::vector<float> heard, out;
    for (std::uint64_t cycle = 0; cycle < 40; ++cycle) {
      mixer.mix(at(cycle * 480), out);
      heard.insert(heard.end(), out.begin(), out.end());
    }
    std::vector<float> expected = held;
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(voiced(heard), expected);
    const auto first = std::find(heard.begin(), heard.end(), 10000.0f) - heard.begin();
    EXPECT_EQ(first, 9600 + c.jumpFrames);
  }
}

// A stream whose reported latency is still settling stamps its audio older
// than it is: a first chunk, or a jump back of the line, that lands in cycles
// already mixed. The audio is all heard, from the first unmixed instant.
TEST(TapMixer, AudioStampedInCyclesAlreadyMixedIsHeardFromTheNextOne) {
  struct Case {
    const char* what;
    bool heldBefore;  // the source already holds audio when the chunk comes
  };
  for (const Case& c : {Case{"first chunk", false}, Case{"jump back", true}}) {
    SCOPED_TRACE(c.what);
    TapMixer mixer(kRate, 1, 480);
    std::vector<float> out;
    auto held = ramp(1, 480);
    if (c.heldBefore) mixer.add(1, held.data(), 480, at(960));
    mixer.mix(at(0), out);
    mixer.mix(at(480), out);  // mixed up to frame 960
    auto late = ramp(10000, 960);
    const std::uint64_t lateAt = c.heldBefore ? at(0) : at(240);  // 40 ms back / 5 ms late
    mixer.add(1, late.data(), 960, lateAt);
    std::vector<float> heard;
    for (std::uint64_t cycle = 2; cycle < 8; ++cycle) {
      mixer.mix(at(cycle * 480), out);
      heard.insert(heard.end(), out.begin(), out.end());
    }
    std::vector<float> expected = c.heldBefore ? held : std::vector<float>{};
    expected.insert(expected.end(), late.begin(), late.end());
    EXPECT_EQ(voiced(heard), expected);
    EXPECT_EQ(heard[0], c.heldBefore ? 1 : 10000) << "heard from the first unmixed frame";
  }
}

// A source whose clock runs 2.5 % slow against its stamps plays sample for
// sample (its pitch kept) while the drift stays within the tolerance, and
// catches up with a short silence, never by holding or skipping samples.
TEST(TapMixer, ASlowSourceIsNeverStretched) {
  TapMixer mixer(kRate, 1, 480);
  std::vector<float> out, heard;
  // Each chunk of 468 frames is stamped 480 frames after the one before;
  // the cycles are mixed one behind, so the source holds audio throughout.
  for (std::uint32_t cycle = 0; cycle < 110; ++cycle) {
    if (cycle < 100) {
      auto slow = ramp(float(cycle * 468 + 1), 468);
      mixer.add(1, slow.data(), 468, at(cycle * 480));
    }
    if (cycle > 0) {
      mixer.mix(at((cycle - 1) * 480), out);
      heard.insert(heard.end(), out.begin(), out.end());
    }
  }
  std::vector<float> voicedHeard = voiced(heard);
  ASSERT_EQ(voicedHeard.size(), 100u * 468) << "every sample once";
  for (std::size_t j = 1; j < voicedHeard.size(); ++j)
    ASSERT_EQ(voicedHeard[j], voicedHeard[j - 1] + 1) << "sample " << j;
  // The drift beyond the tolerance (20 ms, 960 frames) is made up with
  // silence between the samples, not at the end alone.
  const auto firstSilence = std::find(heard.begin(), heard.end(), 0.0f) - heard.begin();
  EXPECT_LT(firstSilence, 100 * 468 - 960);
}

}  // namespace
}  // namespace platform::linux_os::pulse
