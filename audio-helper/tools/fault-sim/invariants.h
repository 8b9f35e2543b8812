// The invariants a capture run must keep, judged from outside: the frame
// stream, the event lines, the diagnostic lines, the exit status and the
// simulated platform's records, against what the scenario did.
//
// Threading: plain functions; a `FrameCheck` is used by one thread at a
// time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/tools/fault-sim/child_run.h"
#include "audio-helper/tools/fault-sim/run_facts.h"
#include "audio-helper/tools/inspect/frame_stream.h"

namespace fault_sim {

struct Violation {
  std::string invariant;  // a short name: "frames-whole", "one-stopped", ...
  std::string detail;
};

// The frame stream's invariants, checked as the bytes arrive so that a long
// run's stream is never held whole. With `keep`, the bytes are kept too,
// for comparing two runs.
class FrameCheck {
 public:
  FrameCheck(const nlohmann::json& scenario, bool keep);
  FrameCheck(const FrameCheck&) = delete;
  FrameCheck& operator=(const FrameCheck&) = delete;

  void feed(std::string_view bytes);
  // Once the stream has ended; `records` as for `checkRun`, `events` the
  // event lines (their "frames-dropped" warnings account for gaps).
  std::vector<Violation> finish(const nlohmann::json& records, const std::string& events);
  const std::string& kept() const { return kept_; }

 private:
  void frame(const inspect::FrameHeader& header, std::span<const float> samples,
             std::uint64_t offset);

  RunFacts facts_;
  inspect::StreamCheck check_;
  std::optional<Violation> content_;
  bool keep_;
  std::string kept_;
};

// Everything but the frames. `records` is what the simulated platform wrote
// at exit (null when it wrote nothing).
std::vector<Violation> checkRun(const nlohmann::json& scenario, const ChildOutput& run,
                                const nlohmann::json& records);

}  // namespace fault_sim
