#include "audio-helper/audio/pipeline/track_writer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::chrono::seconds kLineInterval{5};
// Most frames written with one system call: enough for the largest buffer a
// source delivers at once, few enough to keep the pending samples small.
constexpr std::size_t kBatchFrames = 32;
constexpr std::size_t kBatchBytes = 256 * 1024;

// Differences of timeline positions are taken in 128 bits so that wild
// positions cannot overflow; results are brought back into 64 bits.
using Wide = __int128;

std::int64_t clampToInt64(Wide v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The sum of the squares in 64-bit floating point, in eight independent
// partial sums: one running sum is a chain of dependent additions that costs
// more than the rest of the append.
double sumOfSquares(const float* samples, std::size_t count) {
  double lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) {
      const double s = samples[i + l];
      lanes[l] += s * s;
    }
  }
  for (; i < count; ++i) {
    const double s = samples[i];
    lanes[0] += s * s;
  }
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
         ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

}  // namespace

TrackWriter::ExactRate TrackWriter::ExactRate::of(double rateHz) {
  // rateHz = mantissa x 2^exponent, with 53 bits of mantissa.
  int exponent = 0;
  const double mantissa = std::frexp(rateHz, &exponent);
  ExactRate rate{static_cast<std::int64_t>(std::ldexp(mantissa, 53)), 1};
  for (int shift = 53 - exponent; shift > 0; --shift) {
    if (rate.numerator % 2 == 0) {
      rate.numerator /= 2;
    } else {
      rate.denominator *= 2;
    }
  }
  for (int shift = 53 - exponent; shift < 0; ++shift) rate.numerator *= 2;
  return rate;
}

__int128 TrackWriter::ExactRate::nsFor(__int128 frames) const {
  return frames * kNsPerSecond * denominator / numerator;
}

__int128 TrackWriter::ExactRate::framesIn(__int128 ns) const {
  return ns * numerator / (denominator * kNsPerSecond);
}

TrackWriter::TrackWriter(Track track, double rateHz, std::int64_t frameSamples,
                         std::shared_ptr<FrameSink> sink, std::shared_ptr<DiagnosticChannel> diag)
    : track_(track),
      rate_(static_cast<std::int64_t>(rateHz)),
      exactRate_(ExactRate::of(rateHz)),
      frameStepNs_(clampToInt64(exactRate_.nsFor(frameSamples))),
      stampStepNs_(frameSamples * kNsPerSecond / std::max<std::int64_t>(rate_, 1)),
      channels_(track::channels(track)),
      frameSamples_(frameSamples),
      frameLength_(static_cast<std::size_t>(frameSamples) * static_cast<std::size_t>(channels_)),
      batchLength_(
          frameLength_ *
          std::clamp<std::size_t>(kBatchBytes / (frameLength_ * sizeof(float)), 1, kBatchFrames)),
      sink_(std::move(sink)),
      diag_(std::move(diag)) {
  pending_.reserve(batchLength_);
  batch_.reserve(batchLength_ / frameLength_);
  pendingSilenceRanges_.reserve(8);
}

void TrackWriter::append(std::span<const float> samples, std::int64_t positionNs) {
  ASSERT_ON_SEQUENCE(sequence_);
  if (samples.empty()) return;
  if (!started_) {
    started_ = true;
    placeTimeline(std::max<std::int64_t>(positionNs, 0));
    accumulate(samples.data(), samples.size(), false);
    return;
  }
  const std::int64_t pendingFrames = static_cast<std::int64_t>(pending_.size()) / channels_;
  const Wide expected = Wide{cursorNs_} + exactRate_.nsFor(pendingFrames);
  const Wide diff = Wide{positionNs} - expected;
  const std::string_view name = track::name(track_);

  if (diff > gapToleranceNs) {
    const std::int64_t late = clampToInt64(diff);
    std::int64_t left = late;  // the gap still open
    if (late > maxSilenceFillNs && !pending_.empty()) {
      // The padded frame covers the start of the gap; the reader sees only
      // what is left of it, and that decides between filling and shifting,
      // so that a shift always shows as a jump beyond the ceiling.
      flushPartialWithSilence();
      left = clampToInt64(Wide{positionNs} - cursorNs_);
    }
    if (left <= maxSilenceFillNs) {
      const auto frames = static_cast<std::size_t>(exactRate_.framesIn(left));
      if (frames > 0) {
        diag_->throttled("gap-" + std::string(name), kLineInterval, [&] {
          return std::string(name) + ": дыра " + std::to_string(late / kNsPerMs) +
                 " мс заполнена тишиной";
        });
        accumulate(nullptr, frames * static_cast<std::size_t>(channels_), true);
      }
    } else {
      diag_->log(std::string(name) + ": пропуск " + std::to_string(late / kNsPerMs) +
                 " мс не заполняется тишиной (больше потолка " +
                 std::to_string(maxSilenceFillNs / kNsPerSecond) + " с) — сдвигаю шкалу");
      // The batch starts the timeline afresh at its own position.
      placeTimeline(positionNs);
    }
  } else if (diff < -gapToleranceNs) {
    const Wide overlap = -diff;
    const Wide drop = exactRate_.framesIn(overlap) * channels_;
    diag_->throttled("overlap-" + std::string(name), kLineInterval, [&] {
      return std::string(name) + ": перекрытие " +
             std::to_string(clampToInt64(overlap / kNsPerMs)) + " мс отрезано";
    });
    if (drop >= static_cast<Wide>(samples.size())) return;
    const auto cut = static_cast<std::size_t>(drop);
    accumulate(samples.data() + cut, samples.size() - cut, false);
    return;
  }
  accumulate(samples.data(), samples.size(), false);
}

void TrackWriter::accumulate(const float* samples, std::size_t count, bool synthesized) {
  if (!synthesized && samples) {
    const double sum = sumOfSquares(samples, count);
    {
      dispatch::MutexLock guard(levelLock_);
      sumSquares_ += sum;
      sampleCount_ += static_cast<std::int64_t>(count);
    }
    // With nothing pending and no hold, whole frames of real samples go to
    // the pipe straight from the caller's memory, without a copy.
    const std::size_t most = batchLength_ / frameLength_;
    while (!holding_ && pending_.empty() && count >= frameLength_) {
      const std::size_t frames = std::min(count / frameLength_, most);
      writeFrames(samples, frames);
      samples += frames * frameLength_;
      count -= frames * frameLength_;
    }
  }
  // Samples are taken in pieces of at most `batchLength_`, and the frames
  // they complete are written at once, so `pending_` never outgrows the
  // capacity reserved at construction, however long the batch or the gap.
  while (count > 0) {
    const std::size_t take = std::min(count, batchLength_ - pending_.size());
    const std::size_t at = pending_.size();
    if (synthesized) {
      if (!pendingSilenceRanges_.empty() && pendingSilenceRanges_.back().end == at) {
        pendingSilenceRanges_.back().end = at + take;
      } else {
        pendingSilenceRanges_.push_back(Range{at, at + take});
      }
    }
    if (samples) {
      pending_.insert(pending_.end(), samples, samples + take);
      samples += take;
    } else {
      pending_.resize(at + take, 0.0f);
    }
    count -= take;
    if (!holding_ || pending_.size() == batchLength_) emitReadyFrames();
  }
}

void TrackWriter::writeFrames(const float* data, std::size_t frames) {
  const std::size_t length = frameLength_;
  // Frames that complete together are written together: one system call for
  // the lot instead of one per frame, and no frame waits for a later batch.
  std::size_t range = 0;  // the first silence range that does not end before the frame
  for (std::size_t k = 0; k < frames; ++k) {
    const std::size_t begin = k * length;
    while (range < pendingSilenceRanges_.size() && pendingSilenceRanges_[range].end <= begin) {
      ++range;
    }
    const bool silence =
        range < pendingSilenceRanges_.size() && pendingSilenceRanges_[range].begin < begin + length;
    const std::int64_t ptsNs = anchorNs_ + stampedFrames_ * stampStepNs_;
    batch_.add(track_, static_cast<std::uint64_t>(std::max<std::int64_t>(ptsNs, 0)),
               static_cast<std::uint32_t>(frameSamples_), silence, data + begin,
               length * sizeof(float));
    cursorNs_ += frameStepNs_;
    ++stampedFrames_;
    emittedFrames_ += frameSamples_;
  }
  // A broken pipe is remembered by the sink (`isBroken()`), where the
  // capture looks for it; the timeline goes on either way.
  (void)sink_->emit(batch_);
}

void TrackWriter::placeTimeline(std::int64_t atNs) {
  cursorNs_ = atNs;
  anchorNs_ = atNs;
  stampedFrames_ = 0;
}

void TrackWriter::emitReadyFrames() {
  const std::size_t ready = pending_.size() / frameLength_;
  if (ready == 0) return;
  writeFrames(pending_.data(), ready);
  const std::size_t used = ready * frameLength_;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  std::size_t kept = 0;
  for (const Range& r : pendingSilenceRanges_) {
    if (r.end > used) {
      pendingSilenceRanges_[kept++] = Range{r.begin > used ? r.begin - used : 0, r.end - used};
    }
  }
  pendingSilenceRanges_.resize(kept);
}

void TrackWriter::flushPartialWithSilence() {
  ASSERT_ON_SEQUENCE(sequence_);
  const std::size_t partial = pending_.size() % frameLength_;
  if (partial > 0) accumulate(nullptr, frameLength_ - partial, true);
  emitReadyFrames();
}

void TrackWriter::release() {
  ASSERT_ON_SEQUENCE(sequence_);
  holding_ = false;
  emitReadyFrames();
}

TrackWriter::Level TrackWriter::takeLevel() {
  dispatch::MutexLock guard(levelLock_);
  const double rms =
      sampleCount_ > 0 ? std::sqrt(sumSquares_ / static_cast<double>(sampleCount_)) : 0.0;
  sumSquares_ = 0;
  sampleCount_ = 0;
  return Level{rms, live()};
}
