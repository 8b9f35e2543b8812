/*
 * Runs the probe on a simulated machine with a virtual clock. For each outcome it checks the exact
 * event lines, the first and last diagnostic lines and the exit status. It also checks that
 * nothing was left on the machine and that teardown kept the platform's order. A second test
 * checks the full sequence of platform calls for a granted probe.
 */
#include "audio-helper/commands/probe-system-audio/system_audio_probe_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "audio-helper/platform/process_exit.h"
#include "audio-helper/platform/sim/test_machines.h"
#include "audio-helper/sources/system-audio/test_system_audio.h"

namespace {

using namespace platform;
using namespace system_audio_testing;
using SystemAudioRig = RigOn<platform::sim::SystemAudioMachine>;
using platform::sim::HalCall;

// nlohmann::json keeps object keys sorted, so every expected line lists its keys alphabetically
// and can be compared byte for byte.
const std::string kPrompt =
    R"({"code":"permission-prompt","ev":"warning","message":"возможен системный запрос доступа к записи системного звука","track":"system"})";
// The `granted` text is spliced in just before "message" with its trailing comma, such as
// R"("granted":false,)", or left empty when the warning carries no granted key.
std::string resolved(const std::string& granted) {
  return R"({"code":"permission-resolved","ev":"warning",)" + granted +
         R"("message":"запрос доступа завершён","track":"system"})";
}
// How a probe ended, as its last event and its last diagnostic line say it.
struct Outcome {
  std::string code;
  int frames;
  std::string message;
  std::string systemAudio;

  // The keys appear in the same sorted order as in the emitted object: code, ev, frames, message,
  // systemAudio.
  std::string event() const {
    return R"({"code":")" + code + R"(","ev":"probe","frames":)" + std::to_string(frames) +
           R"(,"message":")" + message + R"(","systemAudio":")" + systemAudio + R"("})";
  }
  // After "# probe-system-audio: ".
  std::string line() const {
    return systemAudio + " (" + code + ") frames=" + std::to_string(frames) + " — " + message;
  }
};
const std::string kUp = "тап системного звука поднялся";
const std::string kPrefix = "системный звук недоступен: ";

struct ProbeRun {
  std::vector<std::string> events;
  std::vector<std::string> diag;
  std::vector<std::string> journal;
  int exitStatus = -1;
  bool nothingLeft = false;
  bool orderKept = false;
};

// Runs the probe on the simulated machine until it exits.
ProbeRun probe(OperatingSystemVersion version, std::int64_t holdMs,
               const std::function<void(sim::SimHal&)>& fault) {
  SystemAudioRig rig(version);
  if (fault) fault(*rig.hal);
  std::atomic<int> status{-1};
  // The interceptor records the status instead of ending the test process, and it is cleared again
  // before the function returns.
  setExitInterceptorForTesting([&](int s) { status = s; });
  ProbeOptions options;
  options.holdMs = holdMs;
  // The test's own pid is excluded, so the start line's pid list is known in advance.
  options.excludedPIDs = {::getpid()};
  options.eventsFd = rig.events.fd();
  auto session = std::make_shared<SystemAudioProbeSession>(options, rig.diag.fd());
  session->run();
  // One virtual second covers the longest hold used here, 650 ms, so every probe has exited by
  // then.
  rig.vt.fastForwardBy(std::chrono::seconds(1));
  setExitInterceptorForTesting(nullptr);
  return ProbeRun{rig.events.lines(), rig.diag.lines(),  rig.journal(),
                  status.load(),      rig.nothingLeft(), bool(teardownKeptOrder(rig.hal->calls()))};
}

TEST(SystemAudioProbeSessionTest, EachOutcomeIsReportedByteForByteAndEndsWithStatusZero) {
  struct Case {
    const char* label;
    OperatingSystemVersion version;
    std::int64_t holdMs;
    std::function<void(sim::SimHal&)> fault;
    std::vector<std::string> warnings;  // the events before the outcome
    Outcome outcome;
  };
  // Cycles come every 100 ms; a hold of 650 ms sees six of them.
  const auto failing = [](HalCall call) {
    // Each failing case makes one platform call return the illegal-operation error.
    return [call](sim::SimHal& hal) { hal.failCall(call, kAudioHardwareIllegalOperationError); };
  };
  const auto refused = [](const std::string& call,
                          const std::string& status = "1852797029 ('nope')") {
    // Builds the expected message from the prefix, the failing call and its status text, which
    // defaults to the text that the illegal-operation failures produce.
    return kPrefix + call + " → " + status;
  };
  // Warnings appear only on the 14.4 machine. A refused tap answers granted false, while an
  // unsupported tap and failures after the tap send the resolved warning with no granted key.
  const std::vector<Case> cases = {
      {"granted on 14.4",
       kSonoma144,
       650,
       nullptr,
       {kPrompt, resolved(R"("granted":true,)")},
       {"ok", 6, kUp, "granted"}},
      {"granted on 14.2: no warnings", kSonoma142, 650, nullptr, {}, {"ok", 6, kUp, "granted"}},
      {"no hold", kSonoma142, 0, nullptr, {}, {"ok", 0, kUp, "granted"}},
      {"older than 14.2",
       kVentura,
       600,
       nullptr,
       {},
       {"system-audio-unsupported", 0, "запись системного звука требует macOS 14.2 или новее",
        "unsupported"}},
      {"tap refused",
       kSonoma144,
       600,
       failing(HalCall::createProcessTap),
       {kPrompt, resolved(R"("granted":false,)")},
       {"system-audio-denied", 0, refused("AudioHardwareCreateProcessTap"), "denied"}},
      // A platform without process taps refuses the tap as an unsupported
      // operation: that is no answer about a permission either.
      {"no process taps on this platform",
       kSonoma144,
       600,
       [](sim::SimHal& hal) {
         // The same call fails as in the refused case, but this error gives the unsupported
         // result, not denied.
         hal.failCall(HalCall::createProcessTap, kAudioHardwareUnsupportedOperationError);
       },
       {kPrompt, resolved("")},
       {"system-audio-unsupported", 0,
        refused("AudioHardwareCreateProcessTap", "1970171760 ('unop')"), "unsupported"}},
      // Failures after the tap say nothing about the permission.
      {"aggregate refused",
       kSonoma144,
       600,
       failing(HalCall::createAggregateDevice),
       {kPrompt, resolved("")},
       {"system-audio-unavailable", 0, refused("AudioHardwareCreateAggregateDevice"),
        "unavailable"}},
      {"I/O callback refused",
       kSonoma144,
       600,
       failing(HalCall::createIOProcID),
       {kPrompt, resolved("")},
       {"system-audio-unavailable", 0, refused("AudioDeviceCreateIOProcIDWithBlock"),
        "unavailable"}},
      {"device does not start",
       kSonoma142,
       600,
       failing(HalCall::deviceStart),
       {},
       {"system-audio-unavailable", 0, refused("AudioDeviceStart"), "unavailable"}},
  };
  // The diagnostic lines are recorded with a "# " prefix, so both expected lines include it.
  const std::string startLine =
      "# probe-system-audio: holdMs=%d excludedPIDs=[" + std::to_string(::getpid()) + "]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProbeRun run = probe(c.version, c.holdMs, c.fault);
    EXPECT_EQ(run.exitStatus, 0);
    // The expected events are the case's warnings followed by its single probe event.
    std::vector<std::string> events = c.warnings;
    events.push_back(c.outcome.event());
    EXPECT_EQ(run.events, events);
    // At least two lines are required so that the front and the back, the start line and the
    // outcome line, are different lines.
    ASSERT_GE(run.diag.size(), 2u);
    std::string start = startLine;
    start.replace(start.find("%d"), 2, std::to_string(c.holdMs));
    EXPECT_EQ(run.diag.front(), start);
    EXPECT_EQ(run.diag.back(), "# probe-system-audio: " + c.outcome.line());
    // Every outcome, the failing ones included, must leave no simulated objects behind and must
    // tear down in the platform's order.
    EXPECT_TRUE(run.nothingLeft);
    EXPECT_TRUE(run.orderKept);
  }
}

TEST(SystemAudioProbeSessionTest, AGrantedProbeTearsTheStackDownInThePlatformsOrder) {
  const ProbeRun run = probe(kSonoma142, 600, nullptr);
  // The middle diagnostic line reports the format read from the simulated tap: 48000 Hz and two
  // channels.
  EXPECT_THAT(run.diag,
              ::testing::ElementsAre(::testing::_, "# probe: tap format rate=48000.0 channels=2",
                                     ::testing::_));
  // The tap is object 1000 and the aggregate 1001, with I/O callback 1. The stop and the destroy
  // calls come in the reverse order of the creations.
  EXPECT_THAT(run.journal,
              ::testing::ElementsAre("createProcessTap 1000", "createAggregateDevice 1001",
                                     "createIOProcID 1001/1", "deviceStart 1001/1",
                                     "deviceStop 1001/1", "destroyIOProcID 1001/1",
                                     "destroyAggregateDevice 1001", "destroyProcessTap 1000"));
}

}  // namespace
