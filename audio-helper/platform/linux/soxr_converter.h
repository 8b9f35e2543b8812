// The sample-rate converter on Linux, over libsoxr (high quality, 32-bit
// float interleaved, one thread).
//
// soxr converts rates only, so the channel mapping happens here, before the
// rate conversion: every input (integer, float64, non-interleaved) first
// becomes interleaved float32 in the output's channel count: more input
// channels than output channels are mixed down (or dropped, with downmix
// off), a mono input is repeated on every output channel. Input already in
// that layout (one channel counts, interleaved or not) is read in place.
// Equal rates skip soxr altogether: the mapped
// samples are the output.
//
// Output is bursty: soxr may give nothing for one input and a great deal for
// the next. Output goes straight into the caller's buffer when it fits; what
// does not is kept and given first at the next call.
//
// Threading: one thread at a time per converter; the factory from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "audio-helper/platform/audio_converter.h"

struct soxr;

namespace platform::linux_os {

class SoxrAudioConverter final : public AudioConverter {
 public:
  // Nothing unless `to` is interleaved float32, both rates are positive and
  // finite, and `from` is a standard format.
  static std::unique_ptr<SoxrAudioConverter> make(const AudioFormat& from, const AudioFormat& to);
  ~SoxrAudioConverter() override;

  const AudioFormat& inputFormat() const override { return from_; }
  const AudioFormat& outputFormat() const override { return to_; }
  bool downmix() const override { return downmix_; }
  void setDownmix(bool downmix) override { downmix_ = downmix; }
  void reset() override;
  AudioConverterOutputStatus convert(AudioPCMBuffer& output, std::string* error,
                                     const AudioConverterInputBlock& input) override;

  // Output frames the converter holds back: soxr's delay plus frames kept for
  // the next call.
  double delayFrames() const;

 private:
  SoxrAudioConverter(const AudioFormat& from, const AudioFormat& to, soxr* resampler);

  // Writes the buffer's frames, mapped to the output channels, at `out`.
  bool mapChannels(const AudioPCMBuffer& buffer, float* out) const;
  // The buffer's samples when they are already interleaved float32 in the
  // output's channel count, else null.
  const float* inPlace(const AudioPCMBuffer& buffer) const;
  // Runs `frames` mapped frames through the rate conversion: into `direct`
  // (counting `directFrames`) while nothing is held and they fit, the rest
  // into `held_`.
  bool feed(const float* in, std::size_t frames, std::span<float> direct, std::size_t& directFrames,
            std::string* error);
  // Drains soxr at the end of the stream into `held_`.
  bool drain(std::string* error);
  // Room for `frames` more output frames at the end of `held_`.
  float* reserveHeld(std::size_t frames);
  std::size_t heldFrames() const { return (heldEnd_ - heldBegin_) / to_.channelCount; }

  AudioFormat from_;
  AudioFormat to_;
  double ratio_;
  soxr* soxr_;  // null for equal rates
  bool downmix_ = false;
  bool ended_ = false;    // the input block said end of stream
  bool drained_ = false;  // soxr has given back everything it held
  std::vector<float> mapped_;
  std::vector<float> held_;  // [heldBegin_, heldEnd_) are output samples not yet given
  std::size_t heldBegin_ = 0;
  std::size_t heldEnd_ = 0;
};

class SoxrAudioConverterFactory final : public AudioConverterFactory {
 public:
  std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to) override;
};

// Installs the soxr factory as the process's converter factory.
void installSoxrAudioConverterFactory();

}  // namespace platform::linux_os
