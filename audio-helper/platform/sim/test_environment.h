// One object that sets up the simulated platform for a test and puts back
// what was there before.
//
//   class DeviceWatchTest : public ::testing::Test {
//    protected:
//     // Must be the first member: it is built before, and destroyed after,
//     // everything in the test that uses the platform or the runtime.
//     platform::sim::TestEnvironment env;
//     std::shared_ptr<DeviceWatch> watch;
//   };
//
//   TEST_F(DeviceWatchTest, Something) {
//     env.install(SimHal::Builder().device(40).inputs({1}).build());  // replaces the empty one
//     env.workspace().setFrontmost(4711);
//     ...
//     env.time().fastForwardBy(std::chrono::seconds(5));
//   }
//
// On construction it starts virtual time (unless asked for real time) and
// installs a fresh simulation of every platform service the helper's `main`
// installs: an empty HAL, accessibility, workspace, process table, process
// launcher, window server, host info, audio converter factory, audio engine
// factory, microphone permission and notification centre. Each is
// reachable through its accessor and can be replaced with `install`. On
// destruction it runs the runtime until idle (in virtual time), installs
// again what was installed before it, and returns the runtime to real time.
//
// A test may still install an implementation of its own (a real one, or a
// double that counts calls) with the platform's install function; the
// environment puts back what it found all the same.
//
// Adding a service: one entry in `Services` and one accessor.
//
// Threading: construct, use and destroy on the test's thread; the sims it
// hands out may be used from any thread, as each of them says.
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "audio-helper/platform/dispatch/virtual_time.h"
#include "audio-helper/platform/installed.h"
#include "audio-helper/platform/notification_center.h"
#include "audio-helper/platform/sim/fake_audio_converter.h"
#include "audio-helper/platform/sim/sim_accessibility.h"
#include "audio-helper/platform/sim/sim_audio_engine.h"
#include "audio-helper/platform/sim/sim_capture_authorization.h"
#include "audio-helper/platform/sim/sim_hal.h"
#include "audio-helper/platform/sim/sim_host_info.h"
#include "audio-helper/platform/sim/sim_process_launcher.h"
#include "audio-helper/platform/sim/sim_process_table.h"
#include "audio-helper/platform/sim/sim_window_server.h"
#include "audio-helper/platform/sim/sim_workspace.h"

namespace platform::sim {

// One installed simulation of `Interface`: installs `Sim` in place of what
// was there and puts that back when it goes.
template <class Interface, class Sim>
class SimService {
 public:
  using SimType = Sim;

  SimService() : previous_(Installed<Interface>::current()) { install(makeSim()); }
  ~SimService() { Installed<Interface>::install(std::move(previous_)); }
  SimService(const SimService&) = delete;
  SimService& operator=(const SimService&) = delete;

  Sim& sim() { return *sim_; }
  void install(std::shared_ptr<Sim> sim) {
    sim_ = std::move(sim);
    Installed<Interface>::install(sim_);
  }

 private:
  static std::shared_ptr<Sim> makeSim() {
    if constexpr (std::is_same_v<Sim, SimHal>) {
      return SimHal::Builder().build();  // a HAL is built, with timers that hold it weakly
    } else {
      return std::make_shared<Sim>();
    }
  }

  std::shared_ptr<Interface> previous_;
  std::shared_ptr<Sim> sim_;
};

class TestEnvironment {
 public:
  enum class Time { virtualTime, realTime };

  explicit TestEnvironment(Time time = Time::virtualTime);
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  SimHal& hal() { return sim<SimHal>(); }
  SimAccessibility& accessibility() { return sim<SimAccessibility>(); }
  SimWorkspace& workspace() { return sim<SimWorkspace>(); }
  SimProcessTable& processTable() { return sim<SimProcessTable>(); }
  SimProcessLauncher& processLauncher() { return sim<SimProcessLauncher>(); }
  SimWindowServer& windowServer() { return sim<SimWindowServer>(); }
  SimHostInfo& hostInfo() { return sim<SimHostInfo>(); }
  FakeAudioConverterFactory& audioConverterFactory() { return sim<FakeAudioConverterFactory>(); }
  SimAudioEngineFactory& audioEngines() { return sim<SimAudioEngineFactory>(); }
  SimCaptureAuthorization& captureAuthorization() { return sim<SimCaptureAuthorization>(); }
  InProcessNotificationCenter& notificationCenter() { return sim<InProcessNotificationCenter>(); }

  // The virtual-time driver; a test that asked for real time has none and
  // stops with a message.
  dispatch::VirtualTime& time();

  // Replaces the simulation of one service (found by its type), for example
  // with a HAL a builder made: `env.install(SimHal::Builder()...build())`.
  template <class Sim>
  void install(std::shared_ptr<Sim> sim) {
    std::get<ServiceOf<Sim>>(services_).install(std::move(sim));
  }

 private:
  // Every simulated service, in the order they are installed.
  using Services =
      std::tuple<SimService<Hal, SimHal>, SimService<Accessibility, SimAccessibility>,
                 SimService<Workspace, SimWorkspace>, SimService<ProcessTable, SimProcessTable>,
                 SimService<ProcessLauncher, SimProcessLauncher>,
                 SimService<WindowServer, SimWindowServer>, SimService<HostInfo, SimHostInfo>,
                 SimService<AudioConverterFactory, FakeAudioConverterFactory>,
                 SimService<AudioEngineFactory, SimAudioEngineFactory>,
                 SimService<CaptureAuthorization, SimCaptureAuthorization>,
                 SimService<NotificationCenter, InProcessNotificationCenter>>;

  // The entry of `Services` that holds `Sim`.
  template <class Sim, std::size_t I = 0>
  static auto findService() {
    using Entry = std::tuple_element_t<I, Services>;
    if constexpr (std::is_same_v<typename Entry::SimType, Sim>) {
      return std::type_identity<Entry>{};
    } else {
      return findService<Sim, I + 1>();
    }
  }
  template <class Sim>
  using ServiceOf = typename decltype(findService<Sim>())::type;

  template <class Sim>
  Sim& sim() {
    return std::get<ServiceOf<Sim>>(services_).sim();
  }

  std::unique_ptr<dispatch::VirtualTime> time_;  // first: it outlives the services
  Services services_;
};

}  // namespace platform::sim
