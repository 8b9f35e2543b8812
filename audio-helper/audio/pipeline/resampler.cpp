/*
 * Converts captured buffers to float32 at the capture rate and stamps each output chunk with the
 * timeline position of its first frame. `create` builds a downmixing converter. `convert` compares
 * each buffer's position with the expected one, drains the converter through `finish` on a jump,
 * and then pulls the buffer through once. The chunk's position is moved back by the backlog.
 * `finish` flushes with end-of-stream and resets the counters. `pull` reuses two output buffers,
 * which are replaced when too small. `deepCopy` and `monoFromChannel0` copy buffers on their own.
 */
#include "audio-helper/audio/pipeline/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double kNsPerSecond = 1e9;
// Added to every capacity, and subtracted twice from the clamp, so the sum still fits in 32 bits.
constexpr std::uint32_t kCapacityMargin = 64;

// Nearest integer, halves away from zero.
std::int64_t nearest(double v) { return std::llround(v); }

}  // namespace

std::shared_ptr<Resampler> Resampler::create(const platform::AudioFormat& from, double toRate,
                                             std::uint32_t channels,
                                             std::chrono::nanoseconds discontinuityTolerance) {
  // The negated comparison also rejects a NaN rate.
  if (!(from.sampleRate > 0)) return nullptr;
  auto outputFormat =
      platform::AudioFormat::standard(platform::CommonFormat::float32, toRate, channels, true);
  if (!outputFormat) return nullptr;
  auto converter = platform::audioConverterFactory().make(from, *outputFormat);
  if (!converter) return nullptr;
  converter->setDownmix(true);
  return std::shared_ptr<Resampler>(
      new Resampler(std::move(converter), *outputFormat, from.sampleRate, discontinuityTolerance));
}

Resampler::Resampler(std::unique_ptr<platform::AudioConverter> converter,
                     const platform::AudioFormat& outputFormat, double inputRate,
                     std::chrono::nanoseconds discontinuityTolerance)
    : converter_(std::move(converter)),
      outputFormat_(outputFormat),
      inputRate_(inputRate),
      outputRate_(outputFormat.sampleRate),
      outputChannels_(outputFormat.channelCount),
      discontinuityToleranceNs_(discontinuityTolerance.count()) {}

double Resampler::backlogFrames() const {
  // Consumed input minus produced output, converted back to input frames. At equal rates, 480
  // frames in and 380 out leave a backlog of 100.
  const double ratio = outputRate_ / inputRate_;
  return static_cast<double>(consumedInputFrames_) -
         static_cast<double>(producedOutputFrames_) / ratio;
}

std::uint32_t Resampler::outputCapacity(double inputFrames, double outputRate, double inputRate) {
  // For example, 441 frames from 44100 to 48000 give exactly 480, plus 64 makes 544. A zero,
  // negative or NaN result gives just the margin.
  const double wanted = std::ceil(inputFrames * outputRate / inputRate);
  // The converter's buffers count frames in 32 bits.
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max() - 2 * kCapacityMargin;
  if (!(wanted > 0)) return kCapacityMargin;
  return static_cast<std::uint32_t>(std::min(wanted, kMax)) + kCapacityMargin;
}

Resampler::Chunks Resampler::convert(const platform::AudioPCMBuffer& buffer,
                                     std::int64_t positionNs) {
  ASSERT_ON_SEQUENCE(sequence_);
  Chunks result;
  const std::uint32_t frames = buffer.frameLength();
  if (frames == 0) return result;

  if (expectedInputPositionNs_) {
    // Subtracting in 128 bits keeps the difference of two 64-bit positions from overflowing.
    const __int128 deviation = __int128{positionNs} - *expectedInputPositionNs_;
    if (deviation > discontinuityToleranceNs_ || -deviation > discontinuityToleranceNs_) {
      // After `finish` the backlog is zero, so this buffer's chunk is stamped at `positionNs`
      // itself.
      if (const std::optional<Chunk> tail = finish()) result.push(*tail);
    }
  }

  const double backlog = backlogFrames();
  // The first output frame lies `backlog` input frames before this buffer. At 48 kHz, a backlog of
  // 100 frames is 2,083,333 ns earlier.
  const std::int64_t chunkNs = positionNs - nearest(backlog * kNsPerSecond / inputRate_);
  const auto samples =
      pull(outputCapacity(backlog + frames, outputRate_, inputRate_), &buffer, output_);
  // The counters advance even when the pull fails, so the next chunk's backlog includes these
  // frames. In the test's case that is 580 frames.
  consumedInputFrames_ += frames;
  producedOutputFrames_ += static_cast<std::int64_t>(samples.size() / outputChannels_);
  // The next buffer is expected one buffer's duration later: 480 frames at 48 kHz add 10 ms.
  expectedInputPositionNs_ = positionNs + nearest(frames * kNsPerSecond / inputRate_);
  if (!samples.empty()) result.push(Chunk{samples, chunkNs});
  return result;
}

std::optional<Resampler::Chunk> Resampler::finish() {
  ASSERT_ON_SEQUENCE(sequence_);
  std::optional<Chunk> tail;
  const double pending = backlogFrames();
  // Less than half a frame pending counts as nothing. Without an expected position, nothing has
  // been fed since the last reset.
  if (expectedInputPositionNs_ && pending > 0.5) {
    const std::int64_t tailNs =
        *expectedInputPositionNs_ - nearest(kNsPerSecond * pending / inputRate_);
    const auto drained =
        pull(outputCapacity(pending, outputRate_, inputRate_), nullptr, drainOutput_);
    if (!drained.empty()) tail = Chunk{drained, tailNs};
  }
  // The reset happens even when nothing was drained.
  converter_->reset();
  consumedInputFrames_ = 0;
  producedOutputFrames_ = 0;
  expectedInputPositionNs_.reset();
  return tail;
}

std::span<const float> Resampler::pull(std::uint32_t capacity,
                                       const platform::AudioPCMBuffer* input,
                                       std::shared_ptr<platform::AudioPCMBuffer>& output) {
  if (capacity == 0) return {};
  // Reusing or replacing a buffer ends the validity of the spans handed out from it earlier.
  if (!output || output->frameCapacity() < capacity) {
    output = platform::AudioPCMBuffer::make(outputFormat_, capacity);
    if (!output) return {};
  }
  // Each pull feeds its input at most once and never waits for more.
  bool fed = false;
  const platform::AudioConverterInputBlock block =
      [input, &fed](
          std::uint32_t,
          platform::AudioConverterInputStatus& status) -> const platform::AudioPCMBuffer* {
    if (!input) {
      status = platform::AudioConverterInputStatus::endOfStream;
      return nullptr;
    }
    if (!fed) {
      fed = true;
      status = platform::AudioConverterInputStatus::haveData;
      return input;
    }
    // A second request is answered with no data, so the converter returns what it has instead of
    // waiting for more.
    status = platform::AudioConverterInputStatus::noDataNow;
    return nullptr;
  };
  const auto status = converter_->convert(*output, nullptr, block);
  if (status == platform::AudioConverterOutputStatus::error || output->frameLength() == 0) {
    return {};
  }
  // The output is interleaved, so the pointer to channel 0 covers every channel.
  return {output->floatChannelData()[0], std::size_t{output->frameLength()} * outputChannels_};
}

std::shared_ptr<platform::AudioPCMBuffer> deepCopy(const platform::AudioPCMBuffer& buffer) {
  // The capacity is at least 1, so a zero-length buffer still gets a copy.
  auto copy = platform::AudioPCMBuffer::make(buffer.format(), std::max(buffer.frameLength(), 1u));
  if (!copy) return nullptr;
  copy->setFrameLength(buffer.frameLength());
  const auto& fromList = buffer.audioBufferList();
  auto& toList = copy->mutableAudioBufferList();
  const platform::AudioBuffer* from = fromList.buffers();
  platform::AudioBuffer* to = toList.buffers();
  // A source block may claim more bytes than its frame length (its list is
  // writable); never copy past the copy's own block.
  const std::size_t blockCapacity =
      std::size_t{copy->frameCapacity()} * copy->format().bytesPerFrameInBuffer();
  for (std::uint32_t i = 0; i < std::min(fromList.mNumberBuffers, toList.mNumberBuffers); ++i) {
    if (!from[i].mData || !to[i].mData) continue;
    // The byte count is capped at the copy's own block size, even when the source claims more.
    const std::size_t bytes = std::min<std::size_t>(from[i].mDataByteSize, blockCapacity);
    std::memcpy(to[i].mData, from[i].mData, bytes);
    to[i].mDataByteSize = static_cast<std::uint32_t>(bytes);
  }
  return copy;
}

std::shared_ptr<platform::AudioPCMBuffer> monoFromChannel0(const platform::AudioPCMBuffer& buffer,
                                                           const platform::AudioFormat& format) {
  float* const* source = buffer.floatChannelData();
  // A buffer without float channel data is copied whole in its own format, not in `format`.
  if (!source) return deepCopy(buffer);
  const std::uint32_t frames = buffer.frameLength();
  auto mono = platform::AudioPCMBuffer::make(format, std::max(frames, 1u));
  if (!mono) return nullptr;
  mono->setFrameLength(frames);
  float* const* target = mono->floatChannelData();
  if (!target) return nullptr;
  // Channel 0 of an interleaved buffer is every stride-th sample.
  const std::uint32_t from = buffer.stride();
  const std::uint32_t to = mono->stride();
  if (from == 1 && to == 1) {
    std::memcpy(target[0], source[0], std::size_t{frames} * sizeof(float));
  } else {
    for (std::uint32_t f = 0; f < frames; ++f) {
      // For interleaved stereo the stride is 2, so frame f is read from index 2f.
      target[0][std::size_t{f} * to] = source[0][std::size_t{f} * from];
    }
  }
  return mono;
}
