#include "audio-helper/tools/fault-sim/invariants.h"

#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "audio-helper/tools/fault-sim/run_checks.h"
#include "audio-helper/tools/fault-sim/run_facts.h"
#include "audio-helper/tools/inspect/frame_stream.h"

namespace fault_sim {

namespace {

using nlohmann::json;
using Violations = std::vector<Violation>;

constexpr double kNsPerMs = 1e6;
// The orderly stop's own deadline, plus room for the last jobs.
constexpr double kStopBoundMs = 3000 + 50;
// The loudest sample a track may carry: the scenarios' tones and noises add
// up to well below this on both tracks.
constexpr float kLoudest = 0.6f;
// A steady tone never holds exact zero this long.
constexpr std::size_t kLongestZeroRun = 32;

std::size_t longestZeroRun(std::span<const float> samples, std::size_t channels,
                           std::size_t channel) {
  std::size_t run = 0, longest = 0;
  for (std::size_t i = channel; i < samples.size(); i += channels) {
    run = samples[i] == 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// What one frame carries: finite, bounded samples, and, unless it is
// flagged as inserted silence, sound rather than a stretch of zeros.
std::optional<Violation> checkSamples(const RunFacts& facts, const inspect::FrameHeader& header,
                                      std::span<const float> samples, std::uint64_t offset) {
  for (float s : samples) {
    if (!std::isfinite(s) || std::fabs(s) > kLoudest) {
      return Violation{"samples-bounded", "frame at byte " + std::to_string(offset) +
                                              " carries the sample " + std::to_string(s)};
    }
  }
  const bool mutedZeros = header.track == Track::mic && facts.followsMute && facts.mutes;
  if (header.silenceFill || mutedZeros) return std::nullopt;
  const std::size_t channels = std::size_t(track::channels(header.track));
  for (std::size_t c = 0; c < channels; ++c) {
    if (longestZeroRun(samples, channels, c) >= kLongestZeroRun) {
      return Violation{"silence-flagged", std::string(track::name(header.track)) +
                                              " frame at pts " + std::to_string(header.ptsNs) +
                                              " holds zeros without the flag"};
    }
  }
  return std::nullopt;
}

// The frames each "frames-dropped" warning names, by track.
std::map<std::string, std::multiset<std::int64_t>> droppedRuns(const std::string& events) {
  std::map<std::string, std::multiset<std::int64_t>> runs;
  std::size_t at = 0;
  for (std::size_t end; (end = events.find('\n', at)) != std::string::npos; at = end + 1) {
    const json event = json::parse(events.substr(at, end - at), nullptr, false);
    if (event.is_object() && event.value("ev", "") == "warning" &&
        event.value("code", "") == "frames-dropped") {
      runs[event.value("track", "")].insert(event.value("frames", std::int64_t{0}));
    }
  }
  return runs;
}

}  // namespace

FrameCheck::FrameCheck(const json& scenario, bool keep)
    : facts_(runFacts(scenario)),
      check_(facts_.rate, [this](const inspect::FrameHeader& header, std::span<const float> samples,
                                 std::uint64_t offset) { frame(header, samples, offset); }),
      keep_(keep) {}

void FrameCheck::feed(std::string_view bytes) {
  if (keep_) kept_.append(bytes);
  check_.feed({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

void FrameCheck::frame(const inspect::FrameHeader& header, std::span<const float> samples,
                       std::uint64_t offset) {
  if (!content_) content_ = checkSamples(facts_, header, samples, offset);
}

Violations FrameCheck::finish(const json& records, const std::string& events) {
  Violations found;
  check_.finish();
  const auto& report = check_.report();
  auto dropped = droppedRuns(events);
  // Frames go missing only when the reader leaves them unread longer than
  // the spool holds.
  if (!dropped.empty() && !facts_.readerStalls) {
    found.push_back({"frames-dropped", "frames dropped while the reader kept reading"});
  }
  for (const auto& fault : report.faults) {
    // A reader that went away may leave the frame it was reading half
    // written; one that stopped reading for good, the frame it was reading.
    const bool lastCut = fault.kind == inspect::FormatFault::Kind::truncated &&
                         ((facts_.stopAtMs && facts_.stopNoticedByMs > *facts_.stopAtMs) ||
                          facts_.readerStopsForGood);
    if (lastCut) continue;
    // A gap is allowed where a warning names exactly the frames missing.
    if (fault.kind == inspect::FormatFault::Kind::timelineGap && fault.track &&
        report.frameStepNs() > 0 && fault.deltaNs % report.frameStepNs() == 0) {
      auto& runs = dropped[std::string(track::name(*fault.track))];
      const auto run = runs.find(fault.deltaNs / report.frameStepNs());
      if (run != runs.end()) {
        runs.erase(run);
        continue;
      }
    }
    found.push_back({"frames-whole", fault.describe()});
  }
  if (content_) found.push_back(*content_);
  if (!facts_.stopAtMs || records.is_null()) return found;
  const double lastAllowedNs = (facts_.stopNoticedByMs + kStopBoundMs) * kNsPerMs;
  for (const auto& [t, summary] : report.tracks) {
    if (double(summary.lastPtsNs) > lastAllowedNs) {
      found.push_back({"no-frame-after-stop", std::string(track::name(t)) + " frame at pts " +
                                                  std::to_string(summary.lastPtsNs)});
    }
  }
  return found;
}

Violations checkRun(const json& scenario, const ChildOutput& run, const json& records) {
  const RunFacts facts = runFacts(scenario);
  Violations found;
  if (run.killedAfterGuard) found.push_back({"run-ends", "still running after the guard"});
  if (!run.exited) {
    found.push_back({"run-ends", "ended by signal " + std::to_string(run.signal)});
  } else if (run.exitStatus != 0 && run.exitStatus != 1) {
    found.push_back({"run-ends", "exit status " + std::to_string(run.exitStatus)});
  }
  if (records.is_null() && run.exited) found.push_back({"records", "no records at exit"});
  for (auto& v : checkEvents(facts, run, records)) found.push_back(std::move(v));
  if (!records.is_null()) {
    for (auto& v : checkRecords(facts, records)) found.push_back(std::move(v));
  }
  return found;
}

}  // namespace fault_sim
