#include "audio-helper/commands/sessions/evidence_session.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "audio-helper/commands/sessions/audio_inventory.h"
#include "audio-helper/commands/sessions/machine_probe.h"
#include "audio-helper/commands/sessions/pmset_parser.h"
#include "audio-helper/commands/sessions/system_probe.h"
#include "audio-helper/platform/accessibility.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/host_info.h"
#include "audio-helper/platform/process_exit.h"
#include "audio-helper/platform/utf8.h"

namespace {

constexpr dispatch::Time kPgrepReuseNs = 2'000'000'000;
constexpr dispatch::Time kAudioProcessesReuseNs = 1'000'000'000;
constexpr dispatch::Time kDirectionsReuseNs = 2'000'000'000;
constexpr dispatch::Time kMachineReuseNs = 5'000'000'000;
constexpr dispatch::Time kDefaultsRereadNs = 10'000'000'000;
constexpr dispatch::Time kReprintNs = 5'000'000'000;
// How long a stop signal waits for the poll under way before the process
// ends without it.
constexpr dispatch::Duration kForcedStopAfter = std::chrono::seconds(1);

// The snapshot's wall-clock time: milliseconds since 1970. This is the one
// reading of the wall clock; everything else uses the runtime's clock.
double wallClockMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

EvidenceSession::EvidenceSession(EvidenceOptions options)
    : EvidenceSession(std::move(options), STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO) {}

EvidenceSession::EvidenceSession(EvidenceOptions options, int outputFd, int diagnosticFd,
                                 int inputFd)
    : options_(std::move(options)),
      diag_(std::make_shared<DiagnosticChannel>(diagnosticFd)),
      writer_(outputFd),
      queue_(dispatch::makeSerialQueue("audio-helper.evidence")),
      defaultsQueue_(dispatch::makeSerialQueue("audio-helper.evidence.default-devices")),
      tabReader_(options_.tabHosts),
      inputFd_(inputFd) {}

const std::vector<std::string>& EvidenceSession::pgrepFragments() {
  static const std::vector<std::string> fragments = {
      "com.apple.WebKit.Networking.xpc/Contents/MacOS/com.apple.WebKit.Networking",
      "Firefox.app/Contents/MacOS/plugin-container.app/Contents/MacOS/plugin-container",
      "Zen.app/Contents/MacOS/plugin-container.app/Contents/MacOS/plugin-container",
      "Slack Helper --type=utility --utility-sub-type=network.mojom.NetworkService",
      "Google Chrome Helper --type=utility --utility-sub-type=network.mojom.NetworkService",
      "Google Chrome Helper.app/Contents/MacOS/Google Chrome Helper",
  };
  return fragments;
}

void EvidenceSession::run() {
  std::string excluded;
  for (pid_t pid : options_.excludedPIDs) {  // a std::set: ascending
    if (!excluded.empty()) excluded += ", ";
    excluded += std::to_string(pid);
  }
  diag_->log("start: mode=sessions intervalMs=" + std::to_string(options_.intervalMs) +
             " tabHosts=" + std::to_string(options_.tabHosts.size()) + " excludedPIDs=[" +
             excluded + "]");
  if (options_.tabHosts.empty()) {
    diag_->log("--tab-host не передан: адрес вкладки читаться не будет (ветка комнаты выключена)");
  }
  if (!platform::accessibility().isProcessTrusted()) {
    diag_->log("нет разрешения Accessibility: адрес вкладки недоступен (state=unavailable)");
  }
  installStopTriggers();
  installFrontmostObserver();

  timer_ = dispatch::makeTimerSource(queue_);
  std::weak_ptr<EvidenceSession> weak = weak_from_this();
  timer_->setHandler([weak] {
    if (auto self = weak.lock()) self->poll();
  });
  timer_->schedule(dispatch::now(), std::chrono::milliseconds(options_.intervalMs),
                   dispatch::Duration::zero());
  timer_->resume();
}

void EvidenceSession::installStopTriggers() {
  // Watched off `queue_`: a write to a pipe nobody drains can hold it for ever.
  const dispatch::QueuePtr watcher = dispatch::globalQueue(dispatch::Qos::userInitiated);
  std::weak_ptr<EvidenceSession> weak = weak_from_this();
  // Each source blocks its signal in this thread (the runtime's threads
  // block them all). Not ignored: that would discard a stop already pending
  // since `main` held it.
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    auto source = dispatch::makeSignalSource(signo, watcher);
    source->setHandler([weak] {
      if (auto self = weak.lock()) self->stop();
    });
    source->resume();
    signalSources_.push_back(std::move(source));
  }
  watchInput(watcher);
}

// An application that spawns the command holds its standard input open; the
// end of that pipe is the one sign of its death that comes at once (the
// next write to a reader that has gone may be 5 s away).
void EvidenceSession::watchInput(const dispatch::QueuePtr& watcher) {
  struct stat input {};
  if (inputFd_ < 0 || ::fstat(inputFd_, &input) != 0 ||
      !(S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode))) {
    return;
  }
  std::weak_ptr<EvidenceSession> weak = weak_from_this();
  inputSource_ = dispatch::makeReadSource(inputFd_, watcher);
  inputSource_->setHandler([weak] {
    auto self = weak.lock();
    if (!self) return;
    char scratch[1024];
    ssize_t n = 0;
    do {
      n = ::read(self->inputFd_, scratch, sizeof scratch);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      // End of file stays readable: stop watching it.
      self->inputSource_->cancel();
      self->diag_->log("standard input ended; stopping");
      self->stop();
    }
  });
  inputSource_->resume();
}

void EvidenceSession::stop() {
  std::weak_ptr<EvidenceSession> weak = weak_from_this();
  const auto exitOnce = [weak] {
    if (auto self = weak.lock()) self->exitOnce();
  };
  queue_->async(exitOnce);
  dispatch::globalQueue(dispatch::Qos::userInitiated)->asyncAfter(kForcedStopAfter, exitOnce);
}

void EvidenceSession::exitOnce() {
  if (!exiting_.exchange(true)) platform::exitProcess(0);
  // Another path is ending the process; like it, this caller goes no further.
  static dispatch::Latch* const never = new dispatch::Latch;  // outlives static destructors
  for (;;) never->wait();
}

void EvidenceSession::installFrontmostObserver() {
  std::weak_ptr<EvidenceSession> weak = weak_from_this();
  frontmostObserver_ = platform::workspace().addActivationObserver([weak] {
    if (auto self = weak.lock()) {
      self->queue_->async([self] { self->poll(); });
    }
  });
}

bool EvidenceSession::isExcluded(std::int32_t pid) const {
  return pid > 0 && AudioDevices::isSelfOrDescendant(pid, options_.excludedPIDs);
}

void EvidenceSession::poll() {
  ASSERT_ON_QUEUE(queue_);
  const dispatch::Time start = dispatch::now();
  Evidence evidence;
  readSelf(evidence);
  const ShellResult pmset = readAssertions(evidence);
  const std::optional<std::int64_t> pgrepFailures = readPgrep(evidence, start);
  readAudio(evidence, start);
  readMachine(evidence, start);
  readIdentities(evidence);
  const std::optional<ProbeOutcome> lsof = readUdpSockets(evidence);
  readScreen(evidence);
  evidence.probes = countRound(start, pmset, pgrepFailures, lsof);
  printIfDue(evidence);
}

void EvidenceSession::readSelf(Evidence& evidence) const {
  evidence.selfPid = static_cast<std::int32_t>(::getpid());
  evidence.selfBundleId = platform::hostInfo().mainBundleIdentifier().value_or("");
  for (pid_t pid : options_.excludedPIDs) {
    if (const auto path = SystemProbe::processPath(pid)) {
      std::string lower = utf8::lowercased(*path);
      if (std::find(evidence.selfPaths.begin(), evidence.selfPaths.end(), lower) ==
          evidence.selfPaths.end()) {
        evidence.selfPaths.push_back(std::move(lower));
      }
    }
  }
}

ShellResult EvidenceSession::readAssertions(Evidence& evidence) {
  ShellResult pmset = SystemProbe::pmsetAssertionsResult(*diag_);
  for (Assertion& assertion : PmsetParser::parse(pmset.output)) {
    if (isExcluded(assertion.pid)) continue;
    if (assertion.createdForPid && isExcluded(*assertion.createdForPid)) continue;
    evidence.assertions.push_back(std::move(assertion));
  }
  return pmset;
}

std::optional<std::int64_t> EvidenceSession::readPgrep(Evidence& evidence, dispatch::Time start) {
  std::optional<std::int64_t> failures;
  evidence.pgrep = cachedPgrep_.refresh(start, kPgrepReuseNs, [&] {
    failures = 0;
    PgrepMatches matches;
    for (const std::string& pattern : pgrepFragments()) {
      SystemProbe::PidsResult found = SystemProbe::pids(pattern, *diag_);
      if (found.outcome != ProbeOutcome::ok) *failures += 1;
      std::vector<std::int32_t> kept;
      for (std::int32_t pid : found.pids) {
        if (!isExcluded(pid)) kept.push_back(pid);
      }
      if (!kept.empty()) matches.emplace(pattern, std::move(kept));
    }
    return matches;
  });
  return failures;
}

void EvidenceSession::readAudio(Evidence& evidence, dispatch::Time start) {
  const auto& processes = cachedAudioProcesses_.refresh(
      start, kAudioProcessesReuseNs, [] { return AudioInventory::audioProcesses(); });
  if (processes) {
    std::vector<AudioProcess> kept;
    for (const AudioProcess& process : *processes) {
      if (!isExcluded(process.pid)) kept.push_back(process);
    }
    evidence.audioProcesses = std::move(kept);
  }
  evidence.deviceDirections = cachedDirections_.refresh(
      start, kDirectionsReuseNs, [] { return AudioInventory::deviceDirections(); });
  std::tie(evidence.defaultInput, evidence.defaultOutput) = defaultDevices(start);
}

void EvidenceSession::readMachine(Evidence& evidence, dispatch::Time start) {
  evidence.system =
      cachedMachine_.refresh(start, kMachineReuseNs, [] { return MachineProbe::read(); });
}

void EvidenceSession::readIdentities(Evidence& evidence) const {
  std::set<std::int32_t> named;
  for (const Assertion& assertion : evidence.assertions) {
    named.insert(assertion.pid);
    if (assertion.createdForPid) named.insert(*assertion.createdForPid);
  }
  for (const auto& [pattern, pids] : evidence.pgrep) named.insert(pids.begin(), pids.end());
  if (evidence.audioProcesses) {
    for (const AudioProcess& process : *evidence.audioProcesses) named.insert(process.pid);
  }
  for (std::int32_t pid : named) {
    if (isExcluded(pid)) continue;
    if (auto identity = SystemProbe::identity(pid)) evidence.processes.emplace(pid, *identity);
  }
}

std::optional<ProbeOutcome> EvidenceSession::readUdpSockets(Evidence& evidence) {
  const std::set<std::int32_t> candidates = udpCandidates(evidence);
  SystemProbe::UdpSocketsResult udp = SystemProbe::udpSockets(
      std::vector<std::int32_t>(candidates.begin(), candidates.end()), *diag_);
  evidence.udpByPid = std::move(udp.sockets);
  return udp.outcome;
}

void EvidenceSession::readScreen(Evidence& evidence) {
  evidence.browserTab = tabReader_.lookup();
  evidence.frontmost = SystemProbe::frontmost();
  for (WindowInfo& window : SystemProbe::windows()) {
    if (!isExcluded(window.pid)) evidence.windows.push_back(std::move(window));
  }
}

ProbeStatus EvidenceSession::countRound(dispatch::Time start, const ShellResult& pmset,
                                        std::optional<std::int64_t> pgrepFailures,
                                        std::optional<ProbeOutcome> lsof) {
  const dispatch::Time end = dispatch::now();
  probeTotals_.rounds += 1;
  if (pmset.outcome != ProbeOutcome::ok) probeTotals_.pmsetFailed += 1;
  probeTotals_.pgrepTimeouts += pgrepFailures.value_or(0);
  if (lsof && *lsof != ProbeOutcome::ok) probeTotals_.lsofTimeouts += 1;
  const auto roundMs = static_cast<std::int64_t>((end - start) / 1'000'000);
  slowestRoundSincePrintMs_ = std::max(slowestRoundSincePrintMs_, roundMs);
  ProbeStatus status;
  status.pmset = pmset.outcome;
  status.pmsetMs = pmset.durationMs;
  status.roundMs = roundMs;
  status.lsof = lsof;
  status.pgrepTimeouts = pgrepFailures;
  status.roundMsMax = slowestRoundSincePrintMs_;
  status.totals = probeTotals_;
  return status;
}

void EvidenceSession::printIfDue(const Evidence& evidence) {
  std::string key = SnapshotEncoder::dedupeKey(evidence);
  const dispatch::Time t = dispatch::now();
  if (lastKey_ && *lastKey_ == key && t - lastPrintedAt_ < kReprintNs) return;

  const std::optional<std::string> text = SnapshotEncoder::encode(evidence, wallClockMs());
  if (!text) {
    diag_->throttled("encode", [] { return std::string("снимок не сериализуется — пропускаю"); });
    return;
  }
  lastKey_ = std::move(key);
  lastPrintedAt_ = t;
  slowestRoundSincePrintMs_ = 0;
  if (!writer_.write(*text + "\n")) {
    diag_->log("stdout closed by the reader; stopping");
    exitOnce();
  }
}

EvidenceSession::DefaultPair EvidenceSession::defaultDevices(dispatch::Time now) {
  ASSERT_ON_QUEUE(queue_);
  DefaultPair copy;
  bool due = false;
  {
    dispatch::MutexLock guard(defaultsLock_);
    copy = cachedDefaults_;
    due = !defaultsReadInFlight_ &&
          (defaultsRequestedAt_ == 0 || now - defaultsRequestedAt_ >= kDefaultsRereadNs);
    if (due) defaultsReadInFlight_ = true;
  }
  if (due) {
    defaultsRequestedAt_ = now;
    std::weak_ptr<EvidenceSession> weak = weak_from_this();
    defaultsQueue_->async([weak] {
      DefaultPair formats = AudioDevices::defaultFormats();
      if (auto self = weak.lock()) {
        dispatch::MutexLock guard(self->defaultsLock_);
        self->cachedDefaults_ = std::move(formats);
        self->defaultsReadInFlight_ = false;
      }
    });
  }
  return copy;
}

std::set<std::int32_t> EvidenceSession::udpCandidates(const Evidence& evidence) const {
  static const char* const kSystemDaemons[] = {"coreaudiod", "powerd",      "windowserver",
                                               "hidd",       "kernel_task", "loginwindow"};
  std::set<std::int32_t> candidates;
  for (const auto& [pattern, pids] : evidence.pgrep) candidates.insert(pids.begin(), pids.end());
  for (const Assertion& assertion : evidence.assertions) {
    const std::string name = utf8::lowercased(assertion.process);
    const bool systemDaemon =
        std::any_of(std::begin(kSystemDaemons), std::end(kSystemDaemons),
                    [&](const char* daemon) { return name.find(daemon) != std::string::npos; });
    if (systemDaemon) {
      if (assertion.createdForPid) candidates.insert(*assertion.createdForPid);
    } else {
      candidates.insert(assertion.createdForPid.value_or(assertion.pid));
    }
  }
  for (auto it = candidates.begin(); it != candidates.end();) {
    it = isExcluded(*it) ? candidates.erase(it) : std::next(it);
  }
  return candidates;
}
