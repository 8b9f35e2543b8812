// The `probe-system-audio` command: can this machine, with the present
// permissions, record system audio through a process tap? Builds a tap and
// an aggregate device as the capture does, starts the device, holds it for
// `holdMs` while counting I/O cycles, tears everything down in the
// platform's order, reports the outcome as one "probe" event and ends the
// process with status 0. On macOS 14.4 and later two "warning" events
// bracket the moment the system may ask for permission.
//
// Threading: the whole probe runs on `queue_` ("audio-helper.probe"), which
// blocks during the hold; the I/O block runs on `sampleQueue_`
// ("audio-helper.probe.samples") and touches only the cycle count, under
// its leaf lock. `run()` is called once, on the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio-helper/cli/command_line.h"
#include "audio-helper/commands/probe-system-audio/probe_options.h"
#include "audio-helper/output/diagnostic_channel.h"
#include "audio-helper/output/event_channel.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/dispatch/thread_annotations.h"
#include "audio-helper/sources/system-audio/capture_error.h"
#include "audio-helper/sources/system-audio/tap_stack.h"

class SystemAudioProbeSession : public std::enable_shared_from_this<SystemAudioProbeSession> {
 public:
  // Events on `options.eventsFd`, diagnostic lines on standard error.
  explicit SystemAudioProbeSession(ProbeOptions options);
  // Diagnostic lines on `diagnosticFd` (tests).
  SystemAudioProbeSession(ProbeOptions options, int diagnosticFd);

  // Posts the probe to its queue and returns at once; the probe ends the
  // process.
  void run();

 private:
  void probe();
  tap_stack::Resources buildStack();
  std::string startLine() const;
  // The hold: the queue blocks for `holdMs` (a wait the runtime knows of).
  void hold() const;
  void warning(const std::string& code, const std::string& message, std::optional<bool> granted);
  [[noreturn]] void fail(const CaptureError& error, bool permissionPrompt);
  [[noreturn]] void emit(const std::string& result, const std::string& code,
                         const std::string& message);

  const ProbeOptions options_;
  DiagnosticChannel diag_;
  EventChannel events_;
  const dispatch::QueuePtr queue_;
  const dispatch::QueuePtr sampleQueue_;
  dispatch::Mutex framesLock_;
  std::int64_t frames_ GUARDED_BY(framesLock_) = 0;  // I/O cycles seen
};

// The command-table entry of `probe-system-audio`: parses its options,
// creates the session on the platform that is installed and runs it. Both
// the product and the simulated helper put it in their tables.
cli::Command probeSystemAudioCommand();
