// The microphone source of the capture command: records the system's default
// input through the platform's audio engine, converts every buffer to the
// capture rate as one channel and appends it to the microphone track's
// writer on the shared output queue (zeros of the same length while the call
// is muted).
//
// Starting an engine may block inside the platform for seconds or for ever,
// so every start runs on a dedicated engine start queue; a start still
// running after 8 seconds counts as wedged, is no longer awaited, and the
// next attempt moves to a fresh queue. Every attempt carries a generation and
// an identity, so a late attempt never installs itself over a newer one, and
// only buffers of the engine taken under the current identity are written.
// Failed starts are retried after growing delays; a route monitor follows the
// default input, a stall watchdog replaces an engine that delivers nothing,
// configuration changes rotate the engine, and retired engines are kept alive
// 2 seconds on their own queue before they are released. When rotations keep
// failing, the microphone is given up for the recording.
//
// The caller learns once, through the completion of `start`, whether the
// microphone started, will join later (deferred) or was given up.
//
// Threading: `controlQueue` owns every mutable field; `start` and `setMuted`
// may be called from any thread, `deviceName` and `stop` from any thread but
// the control queue (they wait on it), and the completion must not call them. Engine starts run on
// the engine start queue and ask the control queue synchronously whether they are still current.
// Tap buffers wait in an inbox for one output job per burst. The output queue reads the current
// session from `sessionMirror`, a copy the control queue publishes under a leaf lock, and leaves
// there when the session's last buffer was written, for the control queue to take in: two hops
// per buffer would wake the control queue's thread twice and the output queue's once more. The
// control queue never waits on either.
// `retiredEngines` is touched on `retirementQueue` only. The tap block runs on the platform's
// delivery thread and only copies and posts. Create it with `std::make_shared`: timers, the tap and
// notices hold it weakly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio-helper/audio/device-watch/device_watch.h"
#include "audio-helper/audio/devices/audio_devices.h"
#include "audio-helper/audio/pipeline/resampler.h"
#include "audio-helper/audio/pipeline/track_writer.h"
#include "audio-helper/output/emitter.h"
#include "audio-helper/platform/audio_engine.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/inbox.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/notification_center.h"
#include "audio-helper/sources/microphone/engine_start_retry_policy.h"
#include "audio-helper/sources/microphone/muted_flag.h"

class MicrophoneCapture : public std::enable_shared_from_this<MicrophoneCapture> {
 public:
  // What the caller of `start` learns, once.
  struct Started {
    bool operator==(const Started&) const = default;
  };
  struct Deferred {
    bool operator==(const Deferred&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  using StartOutcome = std::variant<Failed, Started, Deferred>;
  using Completion = std::function<void(StartOutcome)>;

  MicrophoneCapture(std::shared_ptr<TrackWriter> writer, std::shared_ptr<Emitter> emitter,
                    std::shared_ptr<DeviceWatch> deviceWatch, double targetRate, std::uint64_t t0,
                    dispatch::QueuePtr outputQueue);
  ~MicrophoneCapture();
  MicrophoneCapture(const MicrophoneCapture&) = delete;
  MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

  // Returns at once. `completion` is called on the control queue at most
  // once. A second start while running is ignored (its completion dropped).
  void start(bool permissionJustGranted, Completion completion);
  // The name of the device the current or pending engine is for; empty when
  // none. Waits on the control queue.
  std::string deviceName();
  // Stops the route monitor and the engine; waits on the control queue.
  void stop();
  // Records the call's mute state; any thread.
  void setMuted(bool muted);

  // A new serial queue for engine starts, labelled
  // "audio-helper.microphone.engine-start." and `generation`.
  static dispatch::QueuePtr makeStartQueue(int generation);

  // Constants.
  static constexpr std::uint32_t bufferSize = 4096;
  static constexpr std::chrono::milliseconds routeMonitorInterval{750};
  static constexpr std::uint64_t stallTimeoutNs = 5'000'000'000;
  static constexpr std::uint64_t stallTimeoutAfterFreshGrantNs = 1'000'000'000;
  static constexpr std::uint64_t stallRecoveryMinIntervalNs = 15'000'000'000;
  static constexpr int stallRecoveryMaxCount = 10;
  static constexpr int rotationsWithoutBufferLimit = 6;
  static constexpr double wedgeTimeout = 8.0;  // seconds
  static constexpr std::chrono::seconds retirementGrace{2};

 private:
  using SessionID = std::array<unsigned char, 16>;
  struct StartedEngine;
  struct Attempt;
  class EngineError;
  // A taken engine, or the description of why the attempt failed.
  using StartResult = std::variant<std::shared_ptr<StartedEngine>, std::string>;

  static SessionID freshSessionID();

  // Starting (on controlQueue unless said otherwise).
  void startOnControlQueue(bool permissionJustGranted, Completion completion);
  void beginEngineStart(const SessionID& sessionID, const std::optional<InputDevice>& device,
                        bool initial);
  void runStartJob(const Attempt& attempt);  // on the engine start queue
  StartResult makeStartedEngine(const SessionID& sessionID,
                                const std::optional<InputDevice>& device, int generation);
  std::shared_ptr<StartedEngine> startEngine(const platform::AudioEnginePtr& engine,
                                             const SessionID& sessionID,
                                             const std::optional<InputDevice>& device,
                                             int generation);  // on the engine start queue
  bool isCurrentGeneration(int generation);                    // waits on controlQueue
  void finishEngineStart(const StartResult& result, const SessionID& sessionID,
                         const std::optional<InputDevice>& device, bool initial);
  void takeEngine(const std::shared_ptr<StartedEngine>& started);
  void failEngineStart(const std::string& description, const std::optional<InputDevice>& device,
                       bool initial);
  void scheduleRetry(const std::optional<InputDevice>& device);
  void retry(const std::optional<InputDevice>& device);
  void checkAttemptAge(const SessionID& sessionID);
  void checkDeferral();
  void settle(StartOutcome outcome);
  void logSegmentStarted(const StartedEngine& started);

  // The buffer path.
  platform::AudioNodeTapBlock makeTapBlock(const SessionID& sessionID, bool firstChannel,
                                           const platform::AudioFormat& converterInput,
                                           std::shared_ptr<Resampler> resampler);
  // A copied tap buffer on its way to the output queue.
  struct Copy {
    std::shared_ptr<platform::AudioPCMBuffer> buffer;
    platform::AudioTime when;
    std::uint64_t arrivalNs = 0;
    SessionID sessionID;
    std::shared_ptr<Resampler> resampler;
  };
  // On outputQueue: converts and writes every copy in the inbox whose
  // session is still current.
  void writeInbox();
  void writeBuffer(const Copy& copy);
  // The control queue's current session and its buffers, as the output
  // queue sees them. Threading: any queue; `mu` is a leaf lock.
  class SessionMirror {
   public:
    explicit SessionMirror(const SessionID& current) : current_(current) {}
    void publish(const SessionID& current);  // forgets the buffers of the one before
    bool isCurrent(const SessionID& id) const;
    void noteBuffer(const SessionID& id, std::uint64_t atNs);  // if `id` is current
    std::optional<std::uint64_t> takeLastBuffer();             // since the last take

   private:
    mutable dispatch::Mutex mu_;
    SessionID current_ GUARDED_BY(mu_);
    std::optional<std::uint64_t> lastBufferAt_ GUARDED_BY(mu_);
  };
  // On controlQueue: a new current session, and taking in the buffers the
  // output queue wrote since the last look (before every use of the fields
  // a buffer resets).
  void setCurrentSession(const SessionID& id);
  void takeInBuffers();

  // Supervision (on controlQueue).
  void startRouteMonitor();
  void startRouteMonitorIfIdle();
  void stopRouteMonitor();
  void routeTick();
  void checkStall();
  void rotate(const std::string& reason, const std::optional<InputDevice>& device);
  void installConfigChangeObserver(const StartedEngine& started);
  void removeConfigChangeObserver();
  void stopEngine(bool renewIdentity);
  void retire(const platform::AudioEnginePtr& engine, bool removingTap);  // any queue
  void markInputUnavailable();
  void surrender(const std::optional<std::string>& code, const std::string& message);
  void logSlowStartEnvironment();
  void stopOnControlQueue();

  // Given.
  const std::shared_ptr<TrackWriter> writer;
  const std::shared_ptr<Emitter> emitter;
  const std::shared_ptr<DeviceWatch> deviceWatch;
  const double targetRate;
  const std::uint64_t t0;
  const dispatch::QueuePtr outputQueue;
  const dispatch::QueuePtr controlQueue;
  const dispatch::QueuePtr retirementQueue;
  const EngineStartRetryPolicy retryPolicy = EngineStartRetryPolicy::defaultPolicy();
  MutedFlag muted;

  // On controlQueue only.
  dispatch::QueuePtr engineStartQueue;
  platform::AudioEnginePtr engine;
  bool hasInstalledTap = false;
  bool running = false;
  std::optional<InputDevice> currentDevice;
  SessionID currentSessionID;
  std::optional<SessionID> pendingSessionID;
  std::optional<platform::NotificationCenter::ObserverToken> configChangeObserver;
  std::shared_ptr<dispatch::TimerSource> routeMonitor;
  std::optional<std::uint64_t> lastBufferAt;
  std::optional<std::uint64_t> currentSegmentStartedAt;
  int stallRecoveryCount = 0;
  std::optional<std::uint64_t> lastStallRecoveryAt;
  int engineStartFailureCount = 0;
  int engineStartGeneration = 0;
  int engineStartAttemptCounter = 0;
  struct InFlight {
    int attempt = 0;
    std::uint64_t since = 0;
  };
  std::optional<InFlight> engineStartInFlight;
  Completion startOutcome;
  bool grantedInThisRun = false;
  int rotationsWithoutBuffer = 0;
  bool surrendered = false;

  SessionMirror sessionMirror{currentSessionID};

  // On retirementQueue only.
  std::vector<platform::AudioEnginePtr> retiredEngines;
  // Tap buffers for the output queue: the buffers of one delivery wake it
  // once.
  dispatch::Inbox<Copy> inbox;
  // On outputQueue only: the copies being written (kept for its capacity),
  // and the silence handed to the writer while muted.
  std::vector<Copy> writing;
  std::vector<float> zeros;
};
