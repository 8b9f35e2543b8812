// Mixes the monitor streams of a process tap into one timeline of fixed
// cycles (interleaved float, the tap's channels), by timestamp: each source
// adds chunks stamped in host time, and a cycle that starts at host time T
// takes from every source the samples whose times fall inside [T, T +
// cycle). A source's audio is never stretched or squeezed to its stamps:
// it plays sample for sample at the nominal rate, and a chunk whose stamp
// lies within `kToleranceNs` of where the source's held audio ends follows
// on as it stands; only a jump beyond that moves the source (a jump ahead
// is filled with silence, a jump back moves the held audio with it), so a
// clock that drifts costs a short silence now and then, never the pitch.
// Samples held that are older than the cycle being mixed are dropped; a
// source that has nothing for part of a cycle adds silence there. Nor is
// audio dropped for coming late: audio stamped before the end of the
// cycles already mixed starts at the first unmixed instant. Nor for
// ending: a source whose stream went away is mixed to its end.
//
// Threading: a value owned by the tap's queue; no locking. `add`, `end`,
// `drop` and `mix` bind it to the queue (or thread) of the first such call
// and check every later one runs there.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "audio-helper/platform/dispatch/queue_check.h"

namespace platform::linux_os::pulse {

class TapMixer {
 public:
  TapMixer(double rate, std::uint32_t channels, std::uint32_t cycleFrames);

  // Stamps this close to where a source's audio ends count as continuous.
  static constexpr double kToleranceNs = 20e6;

  // Adds a chunk of source `source` whose first frame lies at `hostNs`.
  void add(std::uint32_t source, const float* interleaved, std::uint32_t frames,
           std::uint64_t hostNs);
  // Source `source` will add nothing more (its stream went away): what it
  // holds is still mixed, then it is dropped. Adding to it again takes it
  // back.
  void end(std::uint32_t source);
  // Source `source` is forgotten with what it holds, unmixed.
  void drop(std::uint32_t source) {
    ASSERT_ON_SEQUENCE(sequence_);
    sources_.erase(source);
  }
  std::size_t sourceCount() const { return sources_.size(); }

  // Mixes the cycle that starts at `startNs` into `out` (cycleFrames x
  // channels samples, overwritten).
  void mix(std::uint64_t startNs, std::vector<float>& out);

  std::uint32_t cycleFrames() const { return cycleFrames_; }
  double cycleNs() const { return cycleFrames_ * 1e9 / rate_; }

 private:
  struct Source {
    double startNs = 0;  // host time of the first sample held
    std::deque<float> samples;
    bool ended = false;
  };

  double rate_;
  std::uint32_t channels_;
  std::uint32_t cycleFrames_;
  std::map<std::uint32_t, Source> sources_;
  double mixedUntilNs_ = 0;  // the end of the last cycle mixed
  dispatch::SequenceChecker sequence_;
};

}  // namespace platform::linux_os::pulse
