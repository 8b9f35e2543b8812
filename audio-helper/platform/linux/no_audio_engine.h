// The audio engine of the product on Linux when no sound server answered at
// start (`main` installs the sound server's engine when one does): engines
// are made, their input node reports a plain mono format and takes a tap,
// but every start fails with an error that names the missing server, and no
// buffer is ever delivered. Voice processing is refused likewise.
//
// Threading: any thread; an engine keeps no state.
#pragma once

#include "audio-helper/platform/audio_engine.h"

namespace platform::linux_os {

class NoAudioEngineFactory final : public AudioEngineFactory {
 public:
  static constexpr const char* kErrorDomain = "app.ostrel.audio-helper.linux";
  static constexpr const char* kMessage =
      "no sound server answered (PulseAudio, or PipeWire's pulse server)";

  static PlatformError unavailable() { return PlatformError{kErrorDomain, 1, kMessage, {}}; }

  AudioEnginePtr makeEngine() override { return std::make_shared<Engine>(); }

 private:
  class Node final : public AudioInputNode {
   public:
    AudioFormat outputFormatForBus(AudioNodeBus) override {
      return AudioFormat{CommonFormat::float32, 48000, 1, false};
    }
    bool setVoiceProcessingEnabled(bool, PlatformError& outError) override {
      outError = unavailable();
      return false;
    }
    void installTapOnBus(AudioNodeBus, std::uint32_t, const AudioFormat&,
                         AudioNodeTapBlock) override {}
    void removeTapOnBus(AudioNodeBus) override {}
  };

  class Engine final : public AudioEngine {
   public:
    AudioInputNode& inputNode() override { return node_; }
    void prepare() override {}
    bool startAndReturnError(PlatformError& outError) override {
      outError = unavailable();
      return false;
    }
    void stop() override {}
    void reset() override {}

   private:
    Node node_;
  };
};

}  // namespace platform::linux_os
