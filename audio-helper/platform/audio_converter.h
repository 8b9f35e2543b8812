// A sample-rate and channel-count converter between two PCM formats, pulled
// by its caller: each `convert` call fills one output buffer and asks an input
// block for input whenever it has nothing left to give.
//
// Contract of `convert(output, error, input)`:
// - Output is written from frame 0 of `output` (which must be in
//   `outputFormat()`); its frame length is set to the frames written.
// - The block is called with a hint of the input frames wanted and answers
//   with a status:
//   * `haveData` and a buffer in `inputFormat()`: the converter takes all of
//     that buffer's frames before `convert` returns (it may hold some back
//     for later output); the buffer need only live until then;
//   * `noDataNow` (no buffer): `convert` returns with what it has,
//     `inputRanDry` (or `haveData` when the output filled up);
//   * `endOfStream` (no buffer): the converter gives back all it holds and
//     returns `endOfStream` once nothing is left; until `reset` it takes no
//     more input and every further call returns `endOfStream` at once.
// - `haveData` as the result means the output buffer is full and the
//   converter may have more to give; the block is not asked again then.
// - `error`: the output or an input buffer is not in the converter's format,
//   or the conversion itself failed; `*error` (when given) says why.
// `reset` drops everything held back and ends an end of stream.
//
// Downmix: when the input has more channels than the output, downmixing on
// mixes them down (each output channel the mean of the input channels that
// fall on it); off, the extra channels are dropped. A mono input feeds every
// output channel.
//
// The active factory is installed once per process (or per test); every
// conversion user makes its own converter through it.
//
// Threading: a converter is used by one thread at a time. The factory may be
// used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio-helper/platform/audio_format.h"
#include "audio-helper/platform/pcm_buffer.h"

namespace platform {

enum class AudioConverterInputStatus : int { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class AudioConverterOutputStatus : int {
  haveData = 0,
  inputRanDry = 1,
  endOfStream = 2,
  error = 3
};

// Answers the converter's request for input: sets `status` and returns the
// buffer for `haveData`, null otherwise.
using AudioConverterInputBlock = std::function<const AudioPCMBuffer*(
    std::uint32_t framesWanted, AudioConverterInputStatus& status)>;

class AudioConverter {
 public:
  virtual ~AudioConverter() = default;

  virtual const AudioFormat& inputFormat() const = 0;
  virtual const AudioFormat& outputFormat() const = 0;

  virtual bool downmix() const = 0;
  virtual void setDownmix(bool downmix) = 0;

  virtual void reset() = 0;

  virtual AudioConverterOutputStatus convert(AudioPCMBuffer& output, std::string* error,
                                             const AudioConverterInputBlock& input) = 0;
};

class AudioConverterFactory {
 public:
  virtual ~AudioConverterFactory() = default;
  // A converter from `from` to `to`, or null when the pair is not supported.
  virtual std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to) = 0;
};

// The installed factory (a program that installed none stops with a message).
AudioConverterFactory& audioConverterFactory();
void installAudioConverterFactory(std::shared_ptr<AudioConverterFactory> factory);

}  // namespace platform
