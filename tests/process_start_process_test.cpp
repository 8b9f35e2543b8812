// How the helpers start, whatever the parent left them: descriptors 0 to 3
// that were not open, a stop signal that comes before anything is set up,
// and the simulated helper's own options.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/process_runner.h"

namespace process_testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kSim = OSTREL_AUDIO_HELPER_SIM_PATH;
const std::string kHelper = OSTREL_AUDIO_HELPER_MACOS_PATH;

// A scenario file that lives as long as the test: a microphone and speakers
// playing tones, and `timeline`.
class ScenarioFile {
 public:
  explicit ScenarioFile(const json& timeline)
      : path_(fs::temp_directory_path() /
              ("start-scenario-" + std::to_string(::getpid()) + "-" + std::to_string(count_++))) {
    const json scenario = {
        {"machine",
         {{"devices",
           {{{"id", "mic"}, {"inputChannels", 1}, {"audio", {{"kind", "tone"}, {"hz", 440}}}},
            {{"id", "speakers"}, {"outputChannels", 2}}}},
          {"defaultInput", "mic"},
          {"defaultOutput", "speakers"},
          {"systemAudio", {{"kind", "tone"}, {"hz", 660}}}}},
        {"timeline", timeline}};
    std::ofstream(path_) << scenario.dump();
  }
  ~ScenarioFile() { fs::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

// Standard input ends at 500 ms.
json inputEnds() { return {{{"atMs", 500}, {"do", "stdin-close"}}}; }
// No end of input; a stop signal at 5 s bounds a run that misses one.
json stopAtFiveSeconds() { return {{{"atMs", 5000}, {"do", "signal"}, {"signal", "TERM"}}}; }

std::vector<json> eventLines(const std::string& text) {
  std::vector<json> events;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    events.push_back(json::parse(text.substr(at, end - at), nullptr, false));
  }
  return events;
}

TEST(SimOptionsTest, OwnOptionsTakeTheirValueAfterASpaceOrAnEqualsSign) {
  const ScenarioFile scenario(inputEnds());
  const std::vector<std::vector<std::string>> cases = {
      {"capture", "--sim-scenario=" + scenario.path(), "--sim-clock=virtual"},
      {"capture", "--sim-scenario", scenario.path(), "--sim-clock", "virtual"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words[1]);
    Launch launch;
    launch.readEvents = true;
    launch.inputSocket = true;  // open until the scenario ends it
    const auto result = runProcess(kSim, words, launch);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    // The scenario's machine ran, not the built-in one, and its end came.
    EXPECT_NE(result.err.find("input=virtual"), std::string::npos) << result.err;
    const auto events = eventLines(result.events);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), json({{"ev", "stopped"}}));
    EXPECT_GT(result.out.size(), 0u);
  }
}

TEST(SimOptionsTest, AnyOtherSimWordIsAUsageError) {
  const ScenarioFile scenario(inputEnds());
  struct Case {
    std::vector<std::string> words;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"capture", "--sim-scenarioo", scenario.path()}, "unknown option --sim-scenarioo"},
      {{"capture", "--sim-", "x"}, "unknown option --sim-"},
      {{"capture", "--sim-clock", "fast"}, "--sim-clock takes real or virtual"},
      {{"capture", "--sim-clock="}, "--sim-clock needs a value"},
      {{"capture", "--sim-scenario"}, "--sim-scenario needs a value"},
      {{"capture", "--sim-records", "a", "--sim-records=b"}, "--sim-records given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto result = runProcess(kSim, c.words);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 64);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

// Descriptors the parent did not open: standard input reads as at its end
// (the capture stops before its first frame), frames and events go nowhere,
// and nothing of the helper's own lands on them.
struct DescriptorCase {
  const char* name;
  const std::string* program;
  std::vector<int> closed;
};

bool has(const std::vector<int>& fds, int fd) {
  return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

TEST(ProcessStartTest, DescriptorsNotOpenAtTheStart) {
  const ScenarioFile ending(inputEnds());
  const ScenarioFile endless(stopAtFiveSeconds());
  const std::vector<DescriptorCase> cases = {
      {"simulated, no events descriptor", &kSim, {3}},
      {"simulated, no standard input", &kSim, {0}},
      {"simulated, no input, frames or events", &kSim, {0, 1, 3}},
      {"product, no standard input", &kHelper, {0}},
      {"product, no input, frames or events", &kHelper, {0, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool noInput = has(c.closed, 0);
    std::vector<std::string> words = {"capture"};
    if (c.program == &kSim) {
      const std::string& scenario = noInput ? endless.path() : ending.path();
      words.insert(words.end(), {"--sim-clock", "virtual", "--sim-scenario", scenario});
    }
    Launch launch;
    launch.closed = c.closed;
    launch.readEvents = !has(c.closed, 3);
    // Standard input, when open, is a socket as a JavaScript runtime makes
    // it: a copy of it at descriptor 3 would take the events.
    launch.inputSocket = !noInput;
    launch.guard = std::chrono::seconds(20);
    const auto result = runProcess(*c.program, words, launch);
    EXPECT_TRUE(result.exited) << "signal " << result.signal;
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.input, "");
    EXPECT_EQ(result.err.find("\"ev\""), std::string::npos) << result.err;
    if (noInput) {
      EXPECT_EQ(result.out.size(), 0u);
    }
    if (launch.readEvents) {
      const auto events = eventLines(result.events);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), json({{"ev", "stopped"}}));
    }
  }
}

// A sound server that takes the connection and never answers: the product
// waits for it (up to 2 s) before it sets anything up.
class SilentSoundServer {
 public:
  SilentSoundServer()
      : path_(fs::temp_directory_path() / ("silent-pulse-" + std::to_string(::getpid()))) {
    fs::remove(path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
  }
  ~SilentSoundServer() {
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
    fs::remove(path_);
  }
  std::string address() const { return "PULSE_SERVER=unix:" + path_; }
  // Waits until a client connects.
  void awaitClient() { client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  std::string path_;
  int listener_ = -1;
  int client_ = -1;
};

TEST(ProcessStartTest, AStopWhileTheProductWaitsForTheSoundServerIsHandledOnceItRuns) {
  SilentSoundServer server;
  Launch launch;
  launch.readEvents = true;
  launch.inputSocket = true;
  launch.environment = {server.address()};
  launch.started = [&server](pid_t child) {
    server.awaitClient();
    ::kill(child, SIGTERM);
  };
  const auto result = runProcess(kHelper, {"capture"}, launch);
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.exitStatus, 0);
  const auto events = eventLines(result.events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), json({{"ev", "stopped"}}));
}

}  // namespace
}  // namespace process_testing
