// One track's timeline: converted sample batches, each stamped with its
// position on the capture timeline, become an unbroken run of fixed-length
// frames on the frame pipe. Jitter of up to `gapToleranceNs` either way is
// absorbed by appending back to back; a later batch has the gap before it
// filled with flagged silence (up to `maxSilenceFillNs`, beyond which the
// timeline is shifted instead); an earlier batch has the overlap cut off its
// front. The writer also sums the energy of the real samples for the level
// report and carries the source's "live" flag.
//
// Threading: `append`, `flushPartialWithSilence`, `hold`, `release` and the
// timeline readers run on the capture's serial output queue only (checked:
// the first of those four calls binds the writer to its queue). `takeLevel` may run on any
// thread (the level fields have a leaf lock); `setLive`/`live` on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio-helper/output/diagnostic_channel.h"
#include "audio-helper/output/frame_sink.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/dispatch/queue_check.h"

class TrackWriter {
 public:
  // Largest deviation of a batch's position from the expected one that is
  // absorbed without correction.
  static constexpr std::int64_t gapToleranceNs = 2'000'000;
  // Longest gap that is filled with silence.
  static constexpr std::int64_t maxSilenceFillNs = 30'000'000'000;

  // `rateHz` (the capture rate, which may have a fraction) and
  // `frameSamples` (sample frames per frame) must be positive. The timeline
  // runs at `rateHz` exactly; `rate()` is its whole part.
  TrackWriter(Track track, double rateHz, std::int64_t frameSamples,
              std::shared_ptr<FrameSink> sink, std::shared_ptr<DiagnosticChannel> diag);

  // A batch of interleaved samples (`channels` per frame) whose first frame
  // lies at `positionNs` on the capture timeline.
  void append(std::span<const float> samples, std::int64_t positionNs);

  // Pads a partly filled frame with flagged silence and emits it, with any
  // whole frames a hold keeps.
  void flushPartialWithSilence();

  // While held, the frames that complete are kept (copied) and written when
  // the hold is released, or sooner when the pending samples fill: the
  // buffers one output job takes in then go out with one system call instead
  // of one per buffer. Frames, timestamps and flags are the same either way.
  void hold() {
    ASSERT_ON_SEQUENCE(sequence_);
    holding_ = true;
  }
  void release();

  struct Level {
    double rms = 0;
    bool measurable = false;  // the source's live flag
  };
  // The RMS of the real samples since the last call (all channels pooled),
  // and the live flag; starts a new window.
  Level takeLevel();

  void setLive(bool live) { live_.store(live); }
  bool live() const { return live_.load(); }

  Track track() const { return track_; }
  std::int64_t rate() const { return rate_; }
  int channels() const { return channels_; }
  std::int64_t frameSamples() const { return frameSamples_; }
  std::int64_t cursorNs() const { return cursorNs_; }
  std::int64_t emittedFrames() const { return emittedFrames_; }
  std::size_t pendingSamples() const { return pending_.size(); }

 private:
  struct Range {
    std::size_t begin, end;
  };

  // The capture rate as an exact fraction (a double is an integer times a
  // power of two), so that the timeline keeps pace with the converter's
  // output at rates like 44100.5 Hz. Conversions truncate like integer
  // division.
  struct ExactRate {
    __int128 numerator = 1;
    __int128 denominator = 1;
    static ExactRate of(double rateHz);
    __int128 nsFor(__int128 frames) const;  // the duration of `frames` sample frames
    __int128 framesIn(__int128 ns) const;   // the whole sample frames in `ns`
  };

  // Appends `count` samples to the timeline, cutting frames as they fill:
  // real samples from `samples`, or inserted silence when `samples` is null.
  void accumulate(const float* samples, std::size_t count, bool synthesized);
  // Writes the whole frames in `pending_` and keeps the rest.
  void emitReadyFrames();
  // Writes `frames` whole frames starting at `data` with one gathered write,
  // flagged from `pendingSilenceRanges_` (sample indices from `data`), and
  // advances the timeline by them.
  void writeFrames(const float* data, std::size_t frames);

  const Track track_;
  const std::int64_t rate_;  // whole Hz, for the readers of the rate
  const ExactRate exactRate_;
  const std::int64_t frameStepNs_;  // one frame's duration, whole ns
  // The frames' timestamps step by one frame at the whole rate, the rate
  // the "ready" event names: at a rate with a fraction the timeline (and
  // with it what counts as a gap or an overlap) keeps the converter's exact
  // pace, so no sample is cut, while every frame still lies one integer
  // step after the one before.
  const std::int64_t stampStepNs_;
  const int channels_;
  const std::int64_t frameSamples_;
  const std::size_t frameLength_;  // samples of one frame, all channels
  const std::size_t batchLength_;  // most samples pending at once: whole frames, at least one
  const std::shared_ptr<FrameSink> sink_;
  const std::shared_ptr<DiagnosticChannel> diag_;

  // Starts the timeline at `atNs`: the first batch, or one after a shift.
  void placeTimeline(std::int64_t atNs);

  std::int64_t cursorNs_ = 0;
  std::int64_t anchorNs_ = 0;       // where the timeline was placed
  std::int64_t stampedFrames_ = 0;  // frames written since
  bool started_ = false;
  bool holding_ = false;
  // Never longer than `batchLength_`: the frames a piece of samples completes
  // are cut and written before the next piece is taken (held, once it fills).
  std::vector<float> pending_;
  std::vector<Range> pendingSilenceRanges_;  // sample indices into pending_, increasing
  std::int64_t emittedFrames_ = 0;
  FrameBatch batch_;  // reused for every write

  dispatch::Mutex levelLock_;
  double sumSquares_ GUARDED_BY(levelLock_) = 0;
  std::int64_t sampleCount_ GUARDED_BY(levelLock_) = 0;

  std::atomic<bool> live_{false};
  dispatch::SequenceChecker sequence_;
};
