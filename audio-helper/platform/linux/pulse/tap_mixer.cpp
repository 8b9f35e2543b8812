/*
 * Implements the timestamp mixer. `add` appends each chunk to a per-source deque of interleaved
 * samples whose first sample sits at `startNs`, and it pads with silence or moves `startNs` when
 * the chunk's stamp jumps. `mix` picks, for every frame of the cycle, the nearest held sample of
 * each source and sums them. It then erases what lies before the next cycle, advances `startNs` by
 * the same time, and records `mixedUntilNs_`, which later `add` calls use so they never place
 * audio into cycles already mixed. `end` only marks a source; `mix` removes it once it is empty.
 */
#include "audio-helper/platform/linux/pulse/tap_mixer.h"

#include <algorithm>
#include <cmath>

namespace platform::linux_os::pulse {

namespace {

// A source holds at most this much audio; older samples are dropped.
constexpr double kMaxHeldSeconds = 2.0;

}  // namespace

TapMixer::TapMixer(double rate, std::uint32_t channels, std::uint32_t cycleFrames)
    : rate_(rate), channels_(channels), cycleFrames_(cycleFrames) {}

void TapMixer::add(std::uint32_t source, const float* interleaved, std::uint32_t frames,
                   std::uint64_t hostNs) {
  ASSERT_ON_SEQUENCE(sequence_);
  Source& s = sources_[source];
  s.ended = false;
  const double heldFrames = double(s.samples.size() / channels_);
  const double endNs = s.startNs + heldFrames * 1e9 / rate_;
  const double jumpNs = double(hostNs) - endNs;
  // A source with nothing held, or one whose chunk lies more than 2 s past its held end, starts
  // afresh at the chunk's stamp, but not before `mixedUntilNs_`, so a late first chunk is heard
  // from the first unmixed instant. The `empty()` test comes first, so the meaningless `endNs` of
  // an empty source never decides this.
  if (s.samples.empty() || jumpNs > kMaxHeldSeconds * 1e9) {
    s.samples.clear();
    s.startNs = std::max(double(hostNs), mixedUntilNs_);
  } else if (jumpNs > kToleranceNs) {
    // The source's line moved later: silence up to the chunk.
    s.samples.insert(s.samples.end(), std::size_t(jumpNs * rate_ / 1e9) * channels_, 0.0f);
  } else if (jumpNs < -kToleranceNs) {
    // It moved earlier: the held audio moves with it, to end where the
    // chunk starts, but not into cycles already mixed.
    s.startNs = std::max(s.startNs + jumpNs, mixedUntilNs_);
  }
  s.samples.insert(s.samples.end(), interleaved, interleaved + std::size_t(frames) * channels_);
  // The cap is 2 s of frames; at 48000 Hz with 2 channels, `limit` is 192000 samples.
  const std::size_t limit = std::size_t(kMaxHeldSeconds * rate_) * channels_;
  if (s.samples.size() > limit) {
    // Rounded down to whole frames so the interleaving stays aligned: with 2 channels and 5
    // samples too many, 4 are dropped and 1 extra is kept.
    const std::size_t drop = (s.samples.size() - limit) / channels_ * channels_;
    s.samples.erase(s.samples.begin(), s.samples.begin() + std::ptrdiff_t(drop));
    // The remaining samples keep their host times, because `startNs` advances by exactly the
    // dropped frames' duration.
    s.startNs += double(drop / channels_) * 1e9 / rate_;
  }
}

// An unknown source is ignored. A source holding nothing is erased at once; one still holding
// audio stays until `mix` empties it.
void TapMixer::end(std::uint32_t source) {
  ASSERT_ON_SEQUENCE(sequence_);
  auto it = sources_.find(source);
  if (it == sources_.end()) return;
  it->second.ended = true;
  if (it->second.samples.empty()) sources_.erase(it);
}

void TapMixer::mix(std::uint64_t startNs, std::vector<float>& out) {
  ASSERT_ON_SEQUENCE(sequence_);
  // Zeroed first so that sources add into it and any frame no source covers stays silent.
  out.assign(std::size_t(cycleFrames_) * channels_, 0.0f);
  const double frameNs = 1e9 / rate_;
  for (auto& [id, s] : sources_) {
    const std::int64_t held = std::int64_t(s.samples.size() / channels_);
    const double perNs = rate_ / 1e9;
    for (std::uint32_t j = 0; j < cycleFrames_; ++j) {
      const double at = double(startNs) + j * frameNs - s.startNs;
      // Nearest held frame: at 48000 Hz, a cycle starting 1 ms after the source's `startNs` gives
      // frame j an index of 48 + j. Indices outside [0, held) add nothing, which is how a gap or
      // an exhausted source becomes silence.
      const auto p = std::int64_t(std::floor(at * perNs + 0.5));
      if (p < 0 || p >= held) continue;
      for (std::uint32_t c = 0; c < channels_; ++c)
        out[std::size_t(j) * channels_ + c] += s.samples[std::size_t(p) * channels_ + c];
    }
    // What lies before the next cycle is spent.
    const double next = double(startNs) + cycleFrames_ * frameNs - s.startNs;
    // The frames before the next cycle's start are spent, clamped to what is held. A source that
    // starts after this cycle spends none; one that ends inside it spends all.
    const std::int64_t spent =
        std::clamp<std::int64_t>(std::int64_t(std::floor(next * perNs + 0.5)), 0, held);
    s.samples.erase(s.samples.begin(), s.samples.begin() + std::ptrdiff_t(spent * channels_));
    // Advancing by whole spent frames keeps each remaining sample at its own time.
    s.startNs += double(spent) / perNs;
  }
  // `add` reads this to keep new or moved audio out of this cycle.
  mixedUntilNs_ = double(startNs) + cycleFrames_ * frameNs;
  // Ended sources are kept while they still hold audio, so they are mixed to their last sample.
  std::erase_if(sources_, [](const auto& entry) {
    return entry.second.ended && entry.second.samples.empty();
  });
}

}  // namespace platform::linux_os::pulse
