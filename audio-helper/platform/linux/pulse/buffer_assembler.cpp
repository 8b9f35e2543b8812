/*
 * Fills one reusable buffer from interleaved float chunks. It emits the buffer whenever it reaches
 * the frame count, and emits it again, short, on flush.
 */
#include "audio-helper/platform/linux/pulse/buffer_assembler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::linux_os::pulse {

// The frame count is raised to at least 1 so that add always makes progress.
BufferAssembler::BufferAssembler(AudioFormat format, std::uint32_t framesPerBuffer)
    : format_(format),
      framesPerBuffer_(std::max<std::uint32_t>(framesPerBuffer, 1)),
      buffer_(AudioPCMBuffer::make(format, framesPerBuffer_)) {}

void BufferAssembler::add(const float* interleaved, std::uint32_t frames,
                          const ClockServo::Stamp& stamp, const Emit& emit) {
  ASSERT_ON_SEQUENCE(sequence_);
  const std::uint32_t channels = format_.channelCount;
  // For example, 48000 Hz at a rate scalar of 1 gives about 20833.3 ns per frame.
  const double nsPerFrame = 1e9 / (format_.sampleRate * stamp.rateScalar);
  std::uint32_t done = 0;
  // With no buffer allocated, the chunk is dropped.
  while (buffer_ && done < frames) {
    if (filled_ == 0)
      firstFrame_ = AudioTime{stamp.hostNs + std::uint64_t(std::llround(done * nsPerFrame)), true};
    // n is the smaller of the frames left in the chunk and the room left in the buffer.
    const std::uint32_t n = std::min(frames - done, framesPerBuffer_ - filled_);
    float* const* data = buffer_->floatChannelData();
    const float* from = interleaved + std::size_t(done) * channels;
    if (format_.interleaved) {
      std::memcpy(data[0] + std::size_t(filled_) * channels, from,
                  std::size_t(n) * channels * sizeof(float));
    } else {
      // For the one-block-per-channel layout, each sample is copied from the interleaved chunk
      // into its channel's block.
      for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t f = 0; f < n; ++f) data[c][filled_ + f] = from[f * channels + c];
    }
    filled_ += n;
    done += n;
    if (filled_ == framesPerBuffer_) {
      buffer_->setFrameLength(filled_);
      // The same buffer object is refilled by later calls, so its contents change after emit
      // returns.
      emit(*buffer_, firstFrame_);
      filled_ = 0;
    }
  }
}

void BufferAssembler::flush(const Emit& emit) {
  ASSERT_ON_SEQUENCE(sequence_);
  if (buffer_ && filled_ > 0) {
    buffer_->setFrameLength(filled_);
    emit(*buffer_, firstFrame_);
    filled_ = 0;
  }
}

}  // namespace platform::linux_os::pulse
