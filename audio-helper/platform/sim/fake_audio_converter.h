// A converter with arithmetic the tests can predict: it holds back a fixed
// number of input frames, and output frame k (at output rate / input rate =
// r) is input frame floor(k / r), with each output channel j taken from input
// channel j mod the input channel count. Float32 input only, in either layout.
//
// The factory hands every converter it makes one shared `State`, so a test
// keeps its knobs and reads its records after the converter is owned by the
// code under test.
//
// Threading: like any converter, one thread at a time; tests read the records
// once the code under test is idle.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio-helper/platform/audio_converter.h"

namespace platform::sim {

class FakeAudioConverter final : public AudioConverter {
 public:
  struct State {
    // Knobs the test sets.
    std::uint32_t holdBackFrames = 0;  // input frames kept until more input or the end of stream
    bool failConversions = false;      // every convert returns `error` (input still taken)
    bool refuseCreation = false;       // the factory makes nothing

    // Records the test reads.
    std::vector<std::uint32_t> outputCapacities;     // capacity of each output buffer offered
    std::vector<AudioConverterInputStatus> answers;  // every input-block answer, in order
    int resets = 0;
    bool downmix = false;
    AudioFormat from, to;
  };

  FakeAudioConverter(const AudioFormat& from, const AudioFormat& to, std::shared_ptr<State> state);

  const AudioFormat& inputFormat() const override { return from_; }
  const AudioFormat& outputFormat() const override { return to_; }
  bool downmix() const override { return state_->downmix; }
  void setDownmix(bool downmix) override { state_->downmix = downmix; }
  void reset() override;
  AudioConverterOutputStatus convert(AudioPCMBuffer& output, std::string* error,
                                     const AudioConverterInputBlock& input) override;

 private:
  std::int64_t available() const;

  AudioFormat from_, to_;
  double ratio_;
  std::shared_ptr<State> state_;
  std::vector<float> input_;  // every input frame since the last reset, interleaved
  std::int64_t produced_ = 0;
  bool ended_ = false;
};

class FakeAudioConverterFactory final : public AudioConverterFactory {
 public:
  // Knobs for the next converter.
  FakeAudioConverter::State next;
  // Records: the shared state of every converter made, in order.
  std::vector<std::shared_ptr<FakeAudioConverter::State>> made;

  std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to) override;
};

}  // namespace platform::sim
