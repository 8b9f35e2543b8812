/*
 * Drives the mute monitor against a simulated platform in virtual time. Each rig installs a
 * simulated accessibility and workspace, and the tests run a simulated meeting application with a
 * chosen menu bar. They advance the clock so the timer polls, then compare the states reported and
 * the diagnostic lines. A table covers titles, languages, shortcut matching, the depth limit, an
 * absent application and missing trust. Further tests cover transitions, element references left
 * over after hours of polling, and stop waiting for a report already under way.
 */
#include "audio-helper/sources/mute/mute_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "audio-helper/output/test_capture.h"
#include "audio-helper/platform/sim/sim_accessibility.h"
#include "audio-helper/platform/sim/sim_meeting_app.h"
#include "audio-helper/platform/sim/sim_workspace.h"
#include "audio-helper/platform/sim/test_environment.h"

namespace {

using namespace platform;
using platform::sim::SimAccessibility;
using platform::sim::SimAXNode;
using platform::sim::SimAXNodePtr;
using platform::sim::SimWorkspace;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace meeting = platform::sim::meeting;
using meeting::Language;
using meeting::Mic;
using meeting::muteItem;
using meeting::shortcutItem;

// Places item in the simulated meeting application's menu bar and keeps only the root node.
SimAXNodePtr menuBarWith(SimAXNodePtr item) { return meeting::menuBarWith(std::move(item)).root; }

// `item` below `levels` plain groups inside the menu bar (depth 0), so at
// depth `levels` + 1.
SimAXNodePtr menuBarWithNested(int levels, SimAXNodePtr item) {
  return SimAXNode::make()->role("AXMenuBar")->children({platform::sim::ax::nested(levels, item)});
}

// The simulated platform, the monitor and what it reported.
struct MuteRig {
  MuteRig() {
    env.install(accessibility);
    env.install(workspace);
  }
  // Stopping first means no poll can reach the callback while the rig's members are being
  // destroyed.
  ~MuteRig() { monitor->stop(); }

  void runZoom(SimAXNodePtr menuBar) {
    meeting::run(*workspace, *accessibility, meeting::MenuBar{std::move(menuBar), nullptr});
  }

  std::vector<MicMuteState> states() {
    // seen is filled on the monitor's queue, so it is copied under the same lock the callback
    // takes.
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& line : diagFd.lines()) out.push_back(line.substr(2));
    return out;
  }

  // First: built before, and destroyed after, everything below.
  platform::sim::TestEnvironment env;
  dispatch::VirtualTime& vt = env.time();
  std::shared_ptr<SimAccessibility> accessibility = std::make_shared<SimAccessibility>();
  std::shared_ptr<SimWorkspace> workspace = std::make_shared<SimWorkspace>();
  testing_support::CapturedFd diagFd;
  std::mutex lock;
  std::vector<MicMuteState> seen;
  // Declared last, so it is built after the lock and the vector that its callback writes to.
  std::shared_ptr<MuteMonitor> monitor = std::make_shared<MuteMonitor>(
      std::make_shared<DiagnosticChannel>(diagFd.fd()), [this](MicMuteState state) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(state);
      });
};

class MuteMonitorTest : public ::testing::Test, public MuteRig {};

TEST(MuteMonitor, TheMenuItemTitleTellsTheState) {
  struct Case {
    const char* label;
    std::function<void(MuteRig&)> setUp;
    std::vector<MicMuteState> states;
    std::vector<std::string> lines;
  };
  const std::string unfamiliar = "mute-детект: незнакомый заголовок пункта Zoom «";
  // In the depth cases, 11 groups put the item at depth 12, which equals kMaxDepth and is still
  // searched; 12 groups put it at depth 13, past the limit. Command-A with modifiers 0 and an
  // unfamiliar language both leave the state unknown, so neither reports a state. Only the
  // language case logs, and it logs the lower-cased title.
  const Case cases[] = {
      {"English, muted",
       [](auto& t) { t.runZoom(menuBarWith(muteItem("Unmute Audio"))); },
       {MicMuteState::muted},
       {}},
      {"English, unmuted",
       [](auto& t) { t.runZoom(menuBarWith(muteItem("Mute Audio"))); },
       {MicMuteState::unmuted},
       {}},
      {"Russian, muted",
       [](auto& t) { t.runZoom(menuBarWith(muteItem("Включить звук"))); },
       {MicMuteState::muted},
       {}},
      {"Russian, unmuted",
       [](auto& t) { t.runZoom(menuBarWith(muteItem("Выключить звук"))); },
       {MicMuteState::unmuted},
       {}},
      {"Russian, lower case",
       [](auto& t) { t.runZoom(menuBarWith(muteItem("выключить звук"))); },
       {MicMuteState::unmuted},
       {}},
      {"padded",
       [](auto& t) { t.runZoom(menuBarWith(muteItem("  Unmute Audio\n"))); },
       {MicMuteState::muted},
       {}},
      {"found by its shortcut",
       [](auto& t) { t.runZoom(menuBarWith(shortcutItem("Mute Audio", "A", 1))); },
       {MicMuteState::unmuted},
       {}},
      {"Command-A alone is another item",
       [](auto& t) { t.runZoom(menuBarWith(shortcutItem("Mute Audio", "A", 0))); },
       {},
       {}},
      {"depth 12 is searched",
       [](auto& t) { t.runZoom(menuBarWithNested(11, muteItem("Unmute Audio"))); },
       {MicMuteState::muted},
       {}},
      {"depth 13 is not",
       [](auto& t) { t.runZoom(menuBarWithNested(12, muteItem("Unmute Audio"))); },
       {},
       {}},
      {"another language",
       [](auto& t) { t.runZoom(menuBarWith(muteItem("Audio Stummschalten"))); },
       {},
       {unfamiliar + "audio stummschalten» — добавь локаль"}},
      {"application absent", [](auto&) {}, {}, {}},
      {"process not trusted",
       [](auto& t) {
         t.runZoom(menuBarWith(muteItem("Unmute Audio")));
         // Trust is withdrawn before start, so start logs the missing permission once. Every poll
         // then yields unknown, which equals the initial state and is never reported.
         t.accessibility->setTrusted(false);
       },
       {},
       {"mute-детект: нет разрешения Accessibility — состояние всегда unknown, микрофон пишется"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh rig is built for each case, so no state or logged title carries over from the
    // previous case.
    MuteRig t;
    c.setUp(t);
    t.monitor->start();
    // States are reported only on change and each unfamiliar title is logged once, so several
    // polls still leave a single entry per expectation.
    t.vt.fastForwardBy(seconds(3));  // three polls: each state and line once
    EXPECT_EQ(t.states(), c.states);
    EXPECT_EQ(t.lines(), c.lines);
  }
}

TEST_F(MuteMonitorTest, EveryTransitionIsReportedOnceIncludingTheApplicationQuitting) {
  auto item = muteItem("Mute Audio");
  runZoom(menuBarWith(item));
  monitor->start();
  monitor->start();  // a second start changes nothing
  // The polls at 0 s and 1 s see Mute Audio and report unmuted once. After the title changes, the
  // polls in the next two seconds report muted once. After the application quits, nothing is found
  // and unknown is reported.
  vt.fastForwardBy(milliseconds(1500));
  item->title("Unmute Audio");
  vt.fastForwardBy(seconds(2));
  meeting::quit(*workspace, *accessibility);
  vt.fastForwardBy(seconds(2));
  EXPECT_THAT(states(),
              ElementsAre(MicMuteState::unmuted, MicMuteState::muted, MicMuteState::unknown));
}

TEST_F(MuteMonitorTest, HoursOfPollingLeaveNoElementReferenceBehind) {
  runZoom(menuBarWith(muteItem("Mute Audio")));
  // Live simulated element references are counted before polling starts, so any reference a poll
  // keeps would show as growth after two hours.
  const std::size_t before = SimAccessibility::liveReferences();
  monitor->start();
  vt.fastForwardBy(std::chrono::hours(2));
  EXPECT_EQ(SimAccessibility::liveReferences(), before);
  // Two hours at one poll a second is 7200 ticks, and each tick reads the menu bar at least once.
  EXPECT_GE(accessibility->reads("AXMenuBar"), 7200u);
}

TEST_F(MuteMonitorTest, NoChangeIsReportedAfterStopReturns) {
  // The first poll's report is held up while `stop` is called from another
  // thread; `stop` must not return before that report is out.
  auto held = std::make_shared<dispatch::Latch>();
  // order is written both from the callback on the monitor's queue and from the stopper queue, so
  // it has its own lock.
  std::vector<std::string> order;
  std::mutex orderLock;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> guard(orderLock);
    order.push_back(what);
  };
  // Replaces the rig's monitor, which was never started, with one whose callback blocks on the
  // latch before it records anything.
  monitor = std::make_shared<MuteMonitor>(std::make_shared<DiagnosticChannel>(diagFd.fd()),
                                          [&](MicMuteState) {
                                            held->wait();
                                            record("mic-muted");
                                          });
  runZoom(menuBarWith(muteItem("Unmute Audio")));
  monitor->start();
  // Runs the first poll, which finds Unmute Audio and then blocks inside the callback.
  vt.runUntilIdle();
  auto stopper = dispatch::makeSerialQueue("test.stopper");
  stopper->async([&] {
    monitor->stop();
    record("stopped");
  });
  vt.runUntilIdle();
  // At this point stop is waiting for the blocked poll. Releasing the latch lets the callback
  // record first, and only then does stop return.
  held->release();
  vt.fastForwardBy(seconds(3));
  EXPECT_THAT(order, ElementsAre("mic-muted", "stopped"));
}

}  // namespace
