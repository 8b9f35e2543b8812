/*
 * Builds PCM buffers as one zeroed allocation split into equal blocks, one per buffer of the
 * format. The memory is reached two ways: typed per-channel pointers, and a buffer list whose byte
 * sizes follow the frame length. `make` checks the format and sizes before the private constructor
 * allocates.
 */
#include "audio-helper/platform/pcm_buffer.h"

#include <limits>
#include <new>

namespace platform {

namespace {

bool isStandard(const AudioFormat& format) {
  // A zero sample size marks a format with no standard sample type.
  return bytesPerSample(format.commonFormat) != 0 && format.channelCount != 0;
}

}  // namespace

std::shared_ptr<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format,
                                                     std::uint32_t frameCapacity) {
  if (!isStandard(format) || frameCapacity == 0) return nullptr;
  // Computed in 64 bits: for example, 2^30 frames at 8 bytes per frame is 8 GiB, past the 32-bit
  // limit, so it is refused.
  const std::uint64_t blockBytes = std::uint64_t{frameCapacity} * format.bytesPerFrameInBuffer();
  // Each block's byte size must fit the list's 32-bit field.
  if (blockBytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  try {
    // The constructor is private, so make_shared cannot reach it; an allocation failure becomes
    // null.
    return std::shared_ptr<AudioPCMBuffer>(new AudioPCMBuffer(format, frameCapacity));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

AudioPCMBuffer::AudioPCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity), list_(format.bufferCount()) {
  const std::size_t blockBytes = std::size_t{frameCapacity} * format.bytesPerFrameInBuffer();
  const std::uint32_t blocks = format.bufferCount();
  // One allocation of blocks × blockBytes, value-initialised to zero; block b starts b ×
  // blockBytes bytes in.
  memory_.reset(new std::byte[blockBytes * blocks]());
  channels_.reserve(blocks);
  for (std::uint32_t b = 0; b < blocks; ++b) {
    void* data = memory_.get() + b * blockBytes;
    channels_.push_back(data);
    // An interleaved block carries every channel and a non-interleaved one a single channel; the
    // byte size stays 0 until setFrameLength.
    list_[b] = AudioBuffer{format.interleaved ? format.channelCount : 1, 0, data};
  }
}

void AudioPCMBuffer::setFrameLength(std::uint32_t frames) {
  frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_;
  // This cannot overflow: make already checked capacity × bytes per frame against the 32-bit
  // limit, and the length is clamped to the capacity.
  const std::uint32_t bytes = frameLength_ * format_.bytesPerFrameInBuffer();
  for (std::uint32_t b = 0; b < list_.count(); ++b) list_[b].mDataByteSize = bytes;
}

float* const* AudioPCMBuffer::floatChannelData() const {
  if (format_.commonFormat != CommonFormat::float32) return nullptr;
  // The stored void* block pointers are reinterpreted as typed pointers; the result is null when
  // the sample type differs.
  return reinterpret_cast<float* const*>(channels_.data());
}

std::int16_t* const* AudioPCMBuffer::int16ChannelData() const {
  if (format_.commonFormat != CommonFormat::int16) return nullptr;
  return reinterpret_cast<std::int16_t* const*>(channels_.data());
}

std::int32_t* const* AudioPCMBuffer::int32ChannelData() const {
  if (format_.commonFormat != CommonFormat::int32) return nullptr;
  return reinterpret_cast<std::int32_t* const*>(channels_.data());
}

}  // namespace platform
