/*
 * Tests the inspector against frames written by the helper's own FrameSink. One run checks the WAV
 * headers and samples, the summary line and the SVG. Further tests check where events are placed
 * in time, how the SVG sizes its event band, and which fault each malformed event line gets.
 */
#include "audio-helper/tools/inspect/inspection.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/output/frame_sink.h"

namespace inspect {
namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads a 32-bit field in the host's byte order.
std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Frames written by the helper's own sink into a file, so the inspector is
// checked against what the helper really writes.
class InspectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps one test process's folder apart from another's; TearDown removes the
    // folder with everything written into it.
    dir_ = fs::temp_directory_path() / ("inspect-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<unsigned char> write(const std::function<void(FrameSink&)>& body) {
    const fs::path path = dir_ / "frames.bin";
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      FrameSink sink(::fileno(f));
      body(sink);
      std::fclose(f);
    }
    return slurp(path);
  }

  fs::path dir_;
};

TEST_F(InspectionTest, WritesAlignedWavFilesTheTimelineAndTheSummary) {
  const std::vector<float> mic(480, 0.5f), system(960, 0.25f);
  const auto stream = write([&](FrameSink& sink) {
    // The system track starts one frame later than the microphone.
    ASSERT_TRUE(sink.emit(Track::mic, 0, 480, false, mic.data(), mic.size() * 4));
    ASSERT_TRUE(sink.emit(Track::mic, 10'000'000, 480, true, mic.data(), mic.size() * 4));
    // The system frame at 10 ms has 960 values, which is 480 stereo sample frames, so its file
    // must begin with 480 frames of silence.
    ASSERT_TRUE(sink.emit(Track::system, 10'000'000, 480, false, system.data(), system.size() * 4));
  });
  std::istringstream events(
      "{\"ev\":\"heartbeat\",\"ts\":5000000000}\n{\"ev\":\"ready\",\"rate\":48000,"
      "\"micDevice\":\"m\",\"systemDevice\":\"s\"}\n{\"ev\":\"heartbeat\",\"ts\":6000000000}\n");
  const EventLog log = readEventLog(events);
  Inspection inspection(48000, dir_.string());
  inspection.feed(stream);
  ASSERT_TRUE(inspection.finish(log));

  const auto micWav = slurp(dir_ / "mic.wav");
  const auto systemWav = slurp(dir_ / "system.wav");
  EXPECT_EQ(std::string(micWav.begin(), micWav.begin() + 4), "RIFF");
  // The header is 58 bytes: the data size sits at offset 54 and the samples begin at 58.
  EXPECT_EQ(micWav[20], 3);                         // IEEE float
  EXPECT_EQ(micWav[22], 1);                         // channels
  EXPECT_EQ(u32(micWav, 24), 48000u);               // rate
  EXPECT_EQ(u32(micWav, 54), 960u * 4);             // data bytes: two frames
  // 480 silent frames of 2 values at 4 bytes each make 3840 bytes, as does the frame itself, so
  // the total is 7680; the RIFF size adds 50 to that.
  EXPECT_EQ(u32(systemWav, 54), 2u * 960 * 4);      // one frame of silence, then the frame
  EXPECT_EQ(u32(systemWav, 4), 50u + 2 * 960 * 4);  // RIFF size
  float first = 1, last = 0;
  std::memcpy(&first, systemWav.data() + 58, 4);
  std::memcpy(&last, systemWav.data() + systemWav.size() - 4, 4);
  // The first sample lies in the silence, which is written as a skipped region and reads back as
  // zero; the last sample is the system frame's 0.25.
  EXPECT_EQ(first, 0.0f);
  EXPECT_EQ(last, 0.25f);

  std::ostringstream summary;
  inspection.printSummary(summary, log);
  EXPECT_NE(summary.str().find("mic: 2 frames, 0.020 s, 1 flagged-silence frames, 0 gaps"),
            std::string::npos)
      << summary.str();
  // Heartbeats count among the three event lines.
  EXPECT_NE(summary.str().find("events: 3 lines\n"), std::string::npos);
  EXPECT_NE(summary.str().find("format: ok"), std::string::npos);

  std::ifstream svgFile(dir_ / "timeline.svg");
  const std::string svg{std::istreambuf_iterator<char>(svgFile), {}};
  EXPECT_NE(svg.find("class='silence'"), std::string::npos);
  EXPECT_NE(svg.find(">ready</text>"), std::string::npos);
}

TEST(EventLog, PlacesEventsBetweenHeartbeats) {
  std::istringstream in(
      "{\"ev\":\"warning\",\"code\":\"a\"}\n{\"ev\":\"heartbeat\",\"ts\":11000000000}\n"
      "{\"ev\":\"ready\",\"rate\":44100}\n{\"ev\":\"levels\"}\n"
      "{\"ev\":\"heartbeat\",\"ts\":12000000000}\n{\"ev\":\"stopped\"}\n");
  const EventLog log = readEventLog(in);
  ASSERT_EQ(log.events.size(), 6u);
  // The first heartbeat lands at 1.0 s and the next, one second later by its ts, at 2.0. The
  // warning before the first heartbeat sits halfway, at 0.5. The two lines between the heartbeats
  // sit at thirds, and the stopped event after the last heartbeat sits on it, at 2.0.
  const std::vector<double> at = {0.5, 1.0, 1.0 + 1.0 / 3, 1.0 + 2.0 / 3, 2.0, 2.0};
  for (std::size_t i = 0; i < at.size(); ++i)
    EXPECT_NEAR(log.events[i].atSeconds, at[i], 1e-9) << i;
  EXPECT_EQ(log.readyRate, 44100.0);
}

// The picture holds its labels (one at the right end ends at its mark), its
// event band is as tall as its labels need, and it says how events are
// placed.
TEST(TimelineSvg, LabelsStayInsideAndTheEventBandFitsItsEvents) {
  const auto svgOf = [](int events) {
    TimelineRecorder timeline(48000);
    std::vector<TimedEvent> log;
    // Event i of n sits at 10 (i + 1) / n s, so the last one is at 10 s, the right end of a
    // 10-second scale.
    for (int i = 0; i < events; ++i) log.push_back({10.0 * (i + 1) / events, {{"ev", "stopped"}}});
    std::ostringstream out;
    writeTimelineSvg(out, timeline, log);
    return out.str();
  };
  const auto height = [](const std::string& svg) {
    // The first height attribute in the text is the svg element's own.
    const auto at = svg.find("height='") + 8;
    return std::stod(svg.substr(at, svg.find('\'', at) - at));
  };
  const std::string one = svgOf(1), nine = svgOf(9);
  EXPECT_NE(one.find("text-anchor='end'>stopped</text>"), std::string::npos) << one;
  EXPECT_NE(one.find("spread evenly between them"), std::string::npos);
  // Nine labels take eight more 14-unit rows than one label does; twenty are capped at nine rows,
  // so the height stops growing.
  EXPECT_DOUBLE_EQ(height(nine) - height(one), 8 * 14);
  EXPECT_EQ(height(svgOf(20)), height(nine));
}

// Every line that is no event of the format is a fault with its line
// number, and is left out.
TEST(EventLog, NamesTheLineOfEveryMalformedEvent) {
  struct Case {
    const char* line;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"not json", "line 2: not JSON"},
      {"[1, 2]", "line 2: not a JSON object"},
      {"{\"code\": \"x\"}", "line 2: no \"ev\" text"},
      {"{\"ev\": 5}", "line 2: no \"ev\" text"},
      {"{\"ev\": \"warning\", \"code\": 7}", "line 2: \"code\" is not a text"},
      {"{\"ev\": \"source-lost\", \"track\": [\"mic\"]}", "line 2: \"track\" is not a text"},
      {"{\"ev\": \"heartbeat\", \"ts\": -1}", "line 2: a heartbeat without a whole \"ts\""},
      {"{\"ev\": \"ready\", \"rate\": -48000}",
       "line 2: a \"ready\" without a \"rate\" from 8000 to 192000"},
      {"{\"ev\": \"ready\", \"rate\": 1e300}",
       "line 2: a \"ready\" without a \"rate\" from 8000 to 192000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A valid stopped event comes first, so the malformed one is the second line: one event kept,
    // exactly one fault, and no rate taken even from a bad ready.
    std::istringstream in(std::string("{\"ev\":\"stopped\"}\n") + c.line + "\n");
    const EventLog log = readEventLog(in);
    EXPECT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.faults, std::vector<std::string>{c.fault});
    EXPECT_EQ(log.readyRate, std::nullopt);
  }
}

}  // namespace
}  // namespace inspect
