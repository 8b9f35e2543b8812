// A buffer of PCM audio in one format: a frame capacity fixed at creation, a
// frame length (the frames that hold audio), and the sample memory, reachable
// per channel (float or integer pointers, as the format allows) and as a
// buffer list of raw blocks for byte copies.
//
// The memory is one block owned by the buffer. In an interleaved format the
// one channel pointer addresses the frames of all channels (stride = channel
// count); in a non-interleaved format there is one pointer per channel
// (stride 1).
//
// Threading: not shared; one thread at a time. Buffers are handed between
// queues whole, by `std::shared_ptr`.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio-helper/platform/audio_format.h"
#include "audio-helper/platform/hal_types.h"

namespace platform {

class AudioPCMBuffer {
 public:
  // A zeroed buffer of `frameCapacity` frames with frame length 0. Nothing
  // when the format is not a standard one or has no channels, when the
  // capacity is 0, or when the memory cannot be had.
  static std::shared_ptr<AudioPCMBuffer> make(const AudioFormat& format,
                                              std::uint32_t frameCapacity);

  AudioPCMBuffer(const AudioPCMBuffer&) = delete;
  AudioPCMBuffer& operator=(const AudioPCMBuffer&) = delete;

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Sets the frame length (clamped to the capacity) and the byte size of
  // every block in the buffer list to match it.
  void setFrameLength(std::uint32_t frames);

  // Per-channel pointers, or null when the format's samples are of another
  // type. There is no float64 accessor.
  float* const* floatChannelData() const;
  std::int16_t* const* int16ChannelData() const;
  std::int32_t* const* int32ChannelData() const;
  // Distance in samples between consecutive frames of one channel.
  std::uint32_t stride() const { return format_.interleaved ? format_.channelCount : 1; }

  // The memory as a buffer list: one block per buffer of the format, each
  // with the byte size of the frame length. Copies through the mutable list
  // may set a block's byte size; the block pointers must be left alone.
  const AudioBufferList& audioBufferList() const { return *list_.get(); }
  AudioBufferList& mutableAudioBufferList() { return *list_.get(); }

 private:
  AudioPCMBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

  AudioFormat format_;
  std::uint32_t frameCapacity_ = 0;
  std::uint32_t frameLength_ = 0;
  std::unique_ptr<std::byte[]> memory_;
  std::vector<void*> channels_;
  OwnedAudioBufferList list_;
};

using AudioPCMBufferPtr = std::shared_ptr<AudioPCMBuffer>;

}  // namespace platform
