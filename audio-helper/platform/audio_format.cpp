/*
 * Maps between AudioFormat values and linear PCM stream descriptions. bytesPerSample gives each
 * sample type's size and 0 for otherFormat; standard and streamDescription use that 0 to recognise
 * a type they cannot handle. fromStreamDescription accepts only packed, little-endian linear PCM
 * whose declared byte sizes equal the layout the resulting format would compute. That check lets a
 * format be described and read back as the same format.
 */
#include "audio-helper/platform/audio_format.h"

#include <cmath>

namespace platform {

namespace {

// Samples stored most significant byte first; the helper reads native
// (little-endian) order only.
constexpr std::uint32_t kFormatFlagIsBigEndian = 1u << 1;

}  // namespace

// otherFormat breaks out of the switch to the shared return of 0.
std::uint32_t bytesPerSample(CommonFormat format) {
  switch (format) {
    case CommonFormat::float32:
    case CommonFormat::int32:
      return 4;
    case CommonFormat::float64:
      return 8;
    case CommonFormat::int16:
      return 2;
    case CommonFormat::otherFormat:
      break;
  }
  return 0;
}

std::optional<AudioFormat> AudioFormat::standard(CommonFormat commonFormat, double sampleRate,
                                                 std::uint32_t channels, bool interleaved) {
  // Zero channels is rejected, but a rate of 0 passes through to the callers.
  if (bytesPerSample(commonFormat) == 0 || channels == 0) return std::nullopt;
  // NaN, infinities and negative rates are rejected.
  if (!std::isfinite(sampleRate) || sampleRate < 0) return std::nullopt;
  return AudioFormat{commonFormat, sampleRate, channels, interleaved};
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(
    const AudioStreamBasicDescription& asbd) {
  if (asbd.mFormatID != kAudioFormatLinearPCM) return std::nullopt;
  // A big-endian description is rejected even when every other field matches.
  if (asbd.mFormatFlags & kFormatFlagIsBigEndian) return std::nullopt;
  const bool isFloat = asbd.mFormatFlags & kAudioFormatFlagIsFloat;
  const bool isSigned = asbd.mFormatFlags & kAudioFormatFlagIsSignedInteger;
  CommonFormat common = CommonFormat::otherFormat;
  // Exactly one of the float and signed flags must be set. Both, neither, or an unlisted width
  // such as 24-bit leaves otherFormat, which gives nothing.
  if (isFloat && !isSigned) {
    if (asbd.mBitsPerChannel == 32) common = CommonFormat::float32;
    if (asbd.mBitsPerChannel == 64) common = CommonFormat::float64;
  } else if (isSigned && !isFloat) {
    if (asbd.mBitsPerChannel == 16) common = CommonFormat::int16;
    if (asbd.mBitsPerChannel == 32) common = CommonFormat::int32;
  }
  if (common == CommonFormat::otherFormat) return std::nullopt;
  // Interleaved is the default; only the non-interleaved flag turns it off.
  const bool interleaved = !(asbd.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
  auto format = standard(common, asbd.mSampleRate, asbd.mChannelsPerFrame, interleaved);
  if (!format) return std::nullopt;
  // Packed samples only: the sizes must be those of the sample type.
  const std::uint32_t frameBytes = format->bytesPerFrameInBuffer();
  // Interleaved int16 stereo needs 2×2 = 4 bytes per frame, so a description declaring 6 is
  // refused. Non-interleaved float32 stereo needs 4 bytes, since each buffer holds one channel.
  if (asbd.mBytesPerFrame != frameBytes) return std::nullopt;
  if (asbd.mFramesPerPacket != 1 || asbd.mBytesPerPacket != frameBytes) return std::nullopt;
  return format;
}

AudioStreamBasicDescription AudioFormat::streamDescription() const {
  // The zero-initialised description is returned as is for otherFormat.
  AudioStreamBasicDescription asbd;
  const std::uint32_t sampleBytes = bytesPerSample(commonFormat);
  if (sampleBytes == 0) return asbd;
  asbd.mSampleRate = sampleRate;
  asbd.mFormatID = kAudioFormatLinearPCM;
  asbd.mFormatFlags = kAudioFormatFlagIsPacked;
  if (commonFormat == CommonFormat::float32 || commonFormat == CommonFormat::float64) {
    asbd.mFormatFlags |= kAudioFormatFlagIsFloat;
  } else {
    asbd.mFormatFlags |= kAudioFormatFlagIsSignedInteger;
  }
  if (!interleaved) asbd.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  asbd.mBytesPerFrame = bytesPerFrameInBuffer();
  asbd.mBytesPerPacket = asbd.mBytesPerFrame;
  asbd.mFramesPerPacket = 1;
  asbd.mChannelsPerFrame = channelCount;
  // Bits are derived from bytes: float64 gives 64.
  asbd.mBitsPerChannel = sampleBytes * 8;
  return asbd;
}

}  // namespace platform
