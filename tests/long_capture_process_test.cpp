// Long runs of the simulated helper's `capture` in virtual time, over real
// pipes as the desktop application runs it. Minutes of audio make them too
// long for the sanitizer builds (label "soak").
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/capture_child.h"
#include "tests/process_runner.h"

namespace process_testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kSim = OSTREL_AUDIO_HELPER_SIM_PATH;
const std::string kInspect = OSTREL_INSPECT_PATH;

// A run on `scenario` at `--rate rate` to its end, both tracks' samples
// kept, the frames checked at `checkRate` (and copied to `framesCopy`).
CaptureOutcome capture(const std::string& scenario, const std::string& rate, double checkRate,
                       const std::string& framesCopy = {}) {
  return CaptureChild(
             kSim,
             {"capture", "--rate", rate, "--sim-scenario", scenario, "--sim-clock", "virtual"},
             checkRate, true, framesCopy)
      .wait();
}

void expectOrderlyStop(const CaptureOutcome& outcome) {
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.diagnostics;
  ASSERT_FALSE(outcome.events.empty());
  EXPECT_EQ(outcome.events.back(), json({{"ev", "stopped"}}));
}

// The real samples of a kept track: the padding of its last frame (flagged
// silence after the last sample, which a tone never ends with) left out.
std::int64_t realSamples(const std::vector<float>& samples) {
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [](float s) { return s != 0; });
  return static_cast<std::int64_t>(samples.rend() - last);
}

// Ten minutes at a rate with a fraction. The frames step at the whole rate
// while each track keeps every sample the converters make at the real one,
// so a track holds the samples the same machine records in the same ten
// minutes at the nearest whole rate, scaled by the two rates' ratio: no
// sample cut (a writer at the whole rate cut 88 or 96 samples every few
// minutes), none inserted, none left in a converter at the stop. The inspector takes the stream as
// it stands.
TEST(LongCapture, TenMinutesAtARateWithAFractionCutNoSample) {
  struct Case {
    const char* rate;
    double hz;
  };
  const json tenMinutes = toneMachine({{"timeline", {{{"atMs", 600000}, {"do", "stdin-close"}}}}});
  for (const Case& c : {Case{"44100.5", 44100.5}, Case{"47999.9", 47999.9}}) {
    SCOPED_TRACE(c.rate);
    const double whole = std::round(c.hz);
    const fs::path dir = fs::temp_directory_path() / ("fraction-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string scenario = dir / "scenario.json";
    std::ofstream(scenario) << tenMinutes.dump();
    const CaptureOutcome outcome = capture(scenario, c.rate, std::floor(c.hz), dir / "frames");
    const CaptureOutcome atWhole = capture(scenario, std::to_string(int(whole)), whole);
    expectOrderlyStop(outcome);
    expectOrderlyStop(atWhole);
    for (Track track : track::allCases) {
      SCOPED_TRACE(std::string(track::name(track)));
      ASSERT_EQ(outcome.samples.count(track), 1u);
      ASSERT_EQ(atWhole.samples.count(track), 1u);
      const auto got = static_cast<double>(realSamples(outcome.samples.at(track)));
      const double expected =
          static_cast<double>(realSamples(atWhole.samples.at(track))) * c.hz / whole;
      EXPECT_LE(got, expected + 4);
      EXPECT_GE(got, expected - 4);
      EXPECT_EQ(outcome.frames.tracks.at(track).gaps, 0);
      EXPECT_EQ(outcome.frames.tracks.at(track).silenceFrames, 1);  // the padded last frame
    }
    {
      std::ofstream events(dir / "events");
      for (const auto& e : outcome.events) events << e.dump() << "\n";
    }
    const auto inspected = runProcess(
        kInspect, {(dir / "frames").string(), (dir / "events").string(), "--out", dir.string()});
    fs::remove_all(dir);
    EXPECT_TRUE(inspected.exited);
    EXPECT_EQ(inspected.exitStatus, 0) << inspected.out << inspected.err;
    EXPECT_NE(inspected.out.find("format: ok"), std::string::npos) << inspected.out;
    EXPECT_NE(inspected.out.find("rate " + std::to_string(int(c.hz)) + " Hz"), std::string::npos)
        << inspected.out;
  }
}

}  // namespace
}  // namespace process_testing
