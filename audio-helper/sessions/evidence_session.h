// The `sessions` command: at a fixed interval, and once more whenever another
// application comes to the front, gathers one `Evidence` from the probes
// (keeping the costly ones in short-lived caches), leaves out everything of
// the excluded processes and their descendants, and prints the snapshot as
// one line on standard output when it differs from the last printed one or
// the last print is 5 s old. Ends on SIGTERM, SIGINT or SIGHUP (exit 0 once
// the poll under way is done, or after 1 s without it) or when standard
// output can no longer be written.
//
// Threading: every field except the default-device pair and `exiting_` lives
// on `queue_` ("audio-helper.evidence"), which runs the polls, the timer and
// the orderly stop; `run()` is called once on the main thread. The stop
// signals are watched on a global queue, since a write to a pipe nobody
// drains can hold `queue_` for ever; `exiting_` makes sure only one path
// ends the process. The default-device reads run on `defaultsQueue_`;
// `defaultsLock_` (a leaf lock) guards `cachedDefaults_` and
// `defaultsReadInFlight_`, which both queues touch. The timer handler, the
// activation observer and the default-device work item hold the session
// weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "audio-helper/browser-tabs/browser_tab_reader.h"
#include "audio-helper/cli/options.h"
#include "audio-helper/microphone/audio_devices.h"
#include "audio-helper/output/diagnostic_channel.h"
#include "audio-helper/output/fd_writer.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/workspace.h"
#include "audio-helper/sessions/evidence_types.h"
#include "audio-helper/sessions/snapshot_encoder.h"

class EvidenceSession : public std::enable_shared_from_this<EvidenceSession> {
 public:
  // Snapshots on standard output, diagnostic lines on standard error.
  explicit EvidenceSession(EvidenceOptions options);
  // The same on other descriptors (tests).
  EvidenceSession(EvidenceOptions options, int outputFd, int diagnosticFd);

  // Logs the start, installs the stop triggers, the activation observer and
  // the poll timer (whose first tick is now), and returns.
  void run();

  // The networking processes of browsers and desktop applications, matched
  // against full command lines, one pgrep run each, in this order.
  static const std::vector<std::string>& pgrepFragments();

 private:
  using DefaultPair =
      std::pair<std::optional<DefaultDeviceFormat>, std::optional<DefaultDeviceFormat>>;

  void installStopTriggers();
  // Any thread: asks `queue_` to end the process between polls, and ends it
  // from a global queue after 1 s should `queue_` still be held.
  void stop();
  // Any thread: ends the process with status 0 and never returns. Only the
  // first caller exits; a later one waits for the end with it.
  [[noreturn]] void exitOnce();
  void installFrontmostObserver();
  void poll();
  DefaultPair defaultDevices(dispatch::Time now);
  std::set<std::int32_t> udpCandidates(const Evidence& evidence) const;
  bool isExcluded(std::int32_t pid) const;

  EvidenceOptions options_;
  std::shared_ptr<DiagnosticChannel> diag_;
  FDWriter writer_;
  dispatch::QueuePtr queue_;
  dispatch::QueuePtr defaultsQueue_;
  dispatch::Mutex defaultsLock_;
  BrowserTabReader tabReader_;
  std::shared_ptr<dispatch::TimerSource> timer_;
  std::vector<std::shared_ptr<dispatch::SignalSource>> signalSources_;
  std::optional<platform::Workspace::ObserverToken> frontmostObserver_;
  std::atomic<bool> exiting_{false};

  std::optional<std::string> lastKey_;
  dispatch::Time lastPrintedAt_ = 0;
  std::optional<std::vector<AudioProcess>> cachedAudioProcesses_;
  dispatch::Time cachedAudioProcessesAt_ = 0;
  std::map<std::string, DeviceDirection> cachedDirections_;
  dispatch::Time cachedDirectionsAt_ = 0;
  std::map<std::string, std::vector<std::int32_t>> cachedPgrep_;
  dispatch::Time cachedPgrepAt_ = 0;
  DefaultPair cachedDefaults_ GUARDED_BY(defaultsLock_);
  bool defaultsReadInFlight_ GUARDED_BY(defaultsLock_) = false;
  dispatch::Time defaultsRequestedAt_ = 0;
  std::optional<MachineState> cachedMachine_;
  dispatch::Time cachedMachineAt_ = 0;
  ProbeTotals probeTotals_;
  std::int64_t slowestRoundSincePrintMs_ = 0;
};
