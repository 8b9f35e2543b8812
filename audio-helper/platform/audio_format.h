// A PCM stream format: sample type, rate, channel count and layout. The value
// the audio engine reports for its nodes, the converter is built from, and
// every PCM buffer carries.
//
// Threading: a plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "audio-helper/platform/hal_types.h"

namespace platform {

// The sample types the helper handles, with the platform's numbering.
enum class CommonFormat : std::uint32_t {
  otherFormat = 0,  // anything else (big-endian, 24-bit, non-PCM, ...)
  float32 = 1,
  float64 = 2,
  int16 = 3,
  int32 = 4,
};

// Bytes of one sample of one channel; 0 for `otherFormat`.
std::uint32_t bytesPerSample(CommonFormat format);

struct AudioFormat {
  CommonFormat commonFormat = CommonFormat::otherFormat;
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  bool interleaved = true;

  // A standard format. Nothing for `otherFormat`, no channels, or a rate that
  // is negative or not finite. A rate of 0 is accepted: devices without a
  // stream report it, and the users of a format check it themselves.
  static std::optional<AudioFormat> standard(CommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channels, bool interleaved);

  // The format a linear PCM stream description stands for: packed,
  // native-endian float32/float64/int16/int32, interleaved or not. Nothing
  // for any other description or one whose sizes disagree with its flags.
  static std::optional<AudioFormat> fromStreamDescription(const AudioStreamBasicDescription& asbd);

  // The stream description of this format (empty for `otherFormat`).
  AudioStreamBasicDescription streamDescription() const;

  // Buffers in a buffer list of this format: 1 when interleaved, else one per
  // channel.
  std::uint32_t bufferCount() const { return interleaved ? 1 : channelCount; }
  // Bytes of one frame in one buffer of the list.
  std::uint32_t bytesPerFrameInBuffer() const {
    return bytesPerSample(commonFormat) * (interleaved ? channelCount : 1);
  }

  bool operator==(const AudioFormat&) const = default;
};

}  // namespace platform
