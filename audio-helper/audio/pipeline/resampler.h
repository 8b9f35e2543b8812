// Converts one source's captured buffers (any rate, channel count and PCM
// layout) to interleaved float32 at the capture rate, and stamps every output
// batch (`Chunk`) with the timeline position of its first frame.
//
// A converter holds some input back while it works, so the resampler counts
// input frames in and output frames out; the difference (the backlog) says
// how far before the current buffer the first output frame lies. When the
// input timeline jumps by more than the tolerance, what the converter still
// holds is drained as a chunk of its own at the position where it belongs,
// and the conversion starts afresh at the new buffer's own position.
//
// One resampler serves one input format; a source makes a new one when its
// format changes.
//
// Threading: not thread-safe; each instance is used on the capture's serial
// output queue only (checked: `convert` binds it to the first queue that
// calls it). `deepCopy` and `monoFromChannel0` may run on any thread,
// capture callbacks included (they allocate).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio-helper/audio/pipeline/track_writer.h"
#include "audio-helper/platform/audio_converter.h"
#include "audio-helper/platform/audio_format.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/pcm_buffer.h"

class Resampler {
 public:
  // One batch of output. The samples are not copied out of the converter's
  // output: they belong to the resampler and stay valid until its next
  // `convert` (callers hand them straight to the track writer).
  struct Chunk {
    std::span<const float> samples;  // interleaved, `outputChannels` per frame
    std::int64_t positionNs = 0;
  };
  // The chunks of one `convert`, at most two, kept in place.
  class Chunks {
   public:
    void push(const Chunk& chunk) { items_[size_++] = chunk; }
    const Chunk* begin() const { return items_.data(); }
    const Chunk* end() const { return items_.data() + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Chunk& operator[](std::size_t i) const { return items_[i]; }

   private:
    std::array<Chunk, 2> items_{};
    std::size_t size_ = 0;
  };

  // Nothing when the input rate is not positive, or when the output format or
  // the converter cannot be made.
  static std::shared_ptr<Resampler> create(
      const platform::AudioFormat& from, double toRate, std::uint32_t channels,
      std::chrono::nanoseconds discontinuityTolerance =
          std::chrono::nanoseconds(TrackWriter::gapToleranceNs));

  // Converts one buffer whose first frame lies at `positionNs`. At most two
  // chunks, in timeline order: the drain of a discontinuity, then the
  // buffer's own output. A zero-length buffer changes nothing.
  Chunks convert(const platform::AudioPCMBuffer& buffer, std::int64_t positionNs);

  // Ends the stream: what the converter still holds back, as a chunk at the
  // position where it belongs (nothing when it holds nothing), and a fresh
  // start. A source calls it at its stop, so that the last milliseconds
  // before the stop are not left inside the converter.
  std::optional<Chunk> finish();

  // Output frames for `inputFrames` (held back and new) from `inputRate` to
  // `outputRate`, plus the 64-frame margin: ceil(frames x out / in) + 64,
  // multiplied before dividing so that whole ratios come out whole.
  static std::uint32_t outputCapacity(double inputFrames, double outputRate, double inputRate);

  const platform::AudioFormat& outputFormat() const { return outputFormat_; }
  double inputRate() const { return inputRate_; }
  double outputRate() const { return outputRate_; }
  std::uint32_t outputChannels() const { return outputChannels_; }
  std::int64_t consumedInputFrames() const { return consumedInputFrames_; }
  std::int64_t producedOutputFrames() const { return producedOutputFrames_; }
  std::optional<std::int64_t> expectedInputPositionNs() const { return expectedInputPositionNs_; }
  // Input frames the converter has taken and not yet given back.
  double backlogFrames() const;

 private:
  Resampler(std::unique_ptr<platform::AudioConverter> converter,
            const platform::AudioFormat& outputFormat, double inputRate,
            std::chrono::nanoseconds discontinuityTolerance);

  // One conversion into `output` (replaced when it holds fewer than
  // `capacity` frames), feeding `input` once (or the end of the stream when
  // it is null). The samples written, empty on failure.
  std::span<const float> pull(std::uint32_t capacity, const platform::AudioPCMBuffer* input,
                              std::shared_ptr<platform::AudioPCMBuffer>& output);

  std::unique_ptr<platform::AudioConverter> converter_;
  platform::AudioFormat outputFormat_;
  double inputRate_;
  double outputRate_;
  std::uint32_t outputChannels_;
  std::int64_t consumedInputFrames_ = 0;
  std::int64_t producedOutputFrames_ = 0;
  std::optional<std::int64_t> expectedInputPositionNs_;
  std::int64_t discontinuityToleranceNs_;  // compared with timeline positions in ns
  // Output buffers, reused between conversions and replaced by larger ones
  // when too small: the chunks' samples live in them.
  std::shared_ptr<platform::AudioPCMBuffer> drainOutput_;
  std::shared_ptr<platform::AudioPCMBuffer> output_;
  dispatch::SequenceChecker sequence_;
};

// An independent copy of a buffer (capacity = its frame length, at least 1).
std::shared_ptr<platform::AudioPCMBuffer> deepCopy(const platform::AudioPCMBuffer& buffer);

// A buffer in `format` (one-channel float32) holding the first channel of a
// float32 buffer; a buffer of another sample type is copied whole instead.
std::shared_ptr<platform::AudioPCMBuffer> monoFromChannel0(const platform::AudioPCMBuffer& buffer,
                                                           const platform::AudioFormat& format);
