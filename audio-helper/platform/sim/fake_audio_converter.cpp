/*
 * Holds the fake converter's logic. `convert` first drains output the buffered interleaved input
 * already allows. It asks the input block for more only while the output has room and the stream
 * has not ended. `available` turns the buffered frame count, the hold-back and the rate ratio into
 * a count of output frames. The factory builds each converter on a copy of its `next` knobs and
 * keeps that shared state.
 */
#include "audio-helper/platform/sim/fake_audio_converter.h"

#include <algorithm>
#include <cmath>

namespace platform::sim {

FakeAudioConverter::FakeAudioConverter(const AudioFormat& from, const AudioFormat& to,
                                       std::shared_ptr<State> state)
    : from_(from), to_(to), ratio_(to.sampleRate / from.sampleRate), state_(std::move(state)) {}

void FakeAudioConverter::reset() {
  ++state_->resets;
  input_.clear();
  produced_ = 0;
  ended_ = false;
}

std::int64_t FakeAudioConverter::available() const {
  const auto frames = static_cast<std::int64_t>(input_.size() / from_.channelCount);
  // While the stream runs, the last `holdBackFrames` frames stay unused. For example, 5 frames
  // with a hold-back of 2 leave 3 usable; at ratio 2 that gives ceil(6 - 1e-9) = 6 output frames,
  // and the 1e-9 stops a product that is exact in theory from rounding up one frame too many.
  const std::int64_t usable =
      ended_ ? frames : std::max<std::int64_t>(frames - state_->holdBackFrames, 0);
  // Output frames whose source frame floor(k / r) is usable; at the end of
  // the stream the output spans the input's duration, rounded.
  const auto total = ended_ ? static_cast<std::int64_t>(std::llround(usable * ratio_))
                            : static_cast<std::int64_t>(std::ceil(usable * ratio_ - 1e-9));
  // Subtracts what was already produced since the last reset, clamped at zero.
  return std::max<std::int64_t>(total - produced_, 0);
}

AudioConverterOutputStatus FakeAudioConverter::convert(AudioPCMBuffer& output, std::string* error,
                                                       const AudioConverterInputBlock& input) {
  // Recorded before any check, so calls that fail on format are listed too.
  state_->outputCapacities.push_back(output.frameCapacity());
  // Zeroed first, so every error return leaves an empty output.
  output.setFrameLength(0);
  if (!(output.format() == to_)) {
    if (error) *error = "output format";
    return AudioConverterOutputStatus::error;
  }
  const std::uint32_t inCh = from_.channelCount;
  const std::uint32_t outCh = to_.channelCount;
  std::uint32_t written = 0;
  AudioConverterOutputStatus result = AudioConverterOutputStatus::haveData;
  for (;;) {
    // Hands out already-buffered frames first, limited to the room left.
    const auto give = std::min<std::int64_t>(available(), output.frameCapacity() - written);
    for (std::int64_t i = 0; i < give; ++i, ++produced_, ++written) {
      // Source frame floor(k / r); the 1e-9 keeps a quotient that should be a whole number from
      // flooring to the one below through rounding error.
      const auto src = static_cast<std::size_t>(std::floor(produced_ / ratio_ + 1e-9));
      for (std::uint32_t j = 0; j < outCh; ++j) {
        // Writes interleaved through channel 0. Output channel j reads input channel j mod the
        // input count, so mono to stereo repeats each sample.
        output.floatChannelData()[0][std::size_t{written} * outCh + j] =
            input_[src * inCh + j % inCh];
      }
    }
    if (written == output.frameCapacity()) break;
    if (ended_) {
      result = AudioConverterOutputStatus::endOfStream;
      break;
    }
    auto status = AudioConverterInputStatus::noDataNow;
    // Asks only for the frames still missing; the block overwrites `status`.
    const AudioPCMBuffer* buffer = input(output.frameCapacity() - written, status);
    state_->answers.push_back(status);
    if (status == AudioConverterInputStatus::haveData) {
      if (!buffer || !(buffer->format() == from_) || !buffer->floatChannelData()) {
        if (error) *error = "input format";
        return AudioConverterOutputStatus::error;
      }
      // Kept interleaved, whatever the layout of the buffer.
      float* const* channels = buffer->floatChannelData();
      const std::uint32_t stride = buffer->stride();
      for (std::uint32_t f = 0; f < buffer->frameLength(); ++f) {
        for (std::uint32_t c = 0; c < inCh; ++c) {
          input_.push_back(from_.interleaved ? channels[0][std::size_t{f} * stride + c]
                                             : channels[c][f]);
        }
      }
      // The input was already stored, so a failing conversion still consumes what it was given.
      if (state_->failConversions) {
        if (error) *error = "conversion failed";
        return AudioConverterOutputStatus::error;
      }
    } else if (status == AudioConverterInputStatus::endOfStream) {
      // The loop runs once more to release the held-back frames, then returns endOfStream unless
      // the output fills first.
      ended_ = true;
    } else {
      // Any other answer stops with the frames written so far and inputRanDry.
      result = AudioConverterOutputStatus::inputRanDry;
      break;
    }
  }
  output.setFrameLength(written);
  return result;
}

std::unique_ptr<AudioConverter> FakeAudioConverterFactory::make(const AudioFormat& from,
                                                                const AudioFormat& to) {
  // The comparisons also reject a NaN sample rate.
  if (next.refuseCreation) return nullptr;
  if (!(from.sampleRate > 0) || !(to.sampleRate > 0)) return nullptr;
  // The new state copies all of `next`, records included, and then takes the formats.
  auto state = std::make_shared<FakeAudioConverter::State>(next);
  state->from = from;
  state->to = to;
  made.push_back(state);
  return std::make_unique<FakeAudioConverter>(from, to, state);
}

}  // namespace platform::sim
