// The audio engine over the sound server: the input node is the default
// source, and a started engine is one record stream on it, opened without a
// device name so that it follows the default input. The tap receives
// buffers of the frame count it asked for (the server's pieces re-chunked),
// in its format (float32; the server converts rate and channels), stamped
// by the clock servo. When the server moves the stream to another source
// (the default input changed) or the stream fails (the source or the server
// went away), the engine stops and posts
// kAudioEngineConfigurationChangeNotification with itself as the object,
// as the platform does on a configuration change.
//
// The server offers no echo cancellation per stream: enabling voice
// processing fails with a clear error, and the caller goes on without it.
//
// Threading: one caller thread at a time, as the interface says; the stream's
// chunks, the tap block and the notification run on the engine's own serial
// queue ("pulse.engine"). A leaf lock guards the tap and the stream handle.
// After `stop` or `removeTapOnBus` returns no new delivery starts; before
// they return, a running engine drains: the audio the server has for the
// stream up to the call (waiting, at most `kCatchUpTimeout`, for a source
// that has not finished the block holding it), and the buffer being
// filled, reach the tap (not
// when they are called on the engine's queue, as a configuration change's
// stop is).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "audio-helper/platform/audio_engine.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/linux/pulse/buffer_assembler.h"
#include "audio-helper/platform/linux/pulse/mirror.h"
#include "audio-helper/platform/linux/pulse/record_stream.h"

namespace platform::linux_os::pulse {

class PulseEngine final : public AudioEngine,
                          public AudioInputNode,
                          public std::enable_shared_from_this<PulseEngine> {
 public:
  static constexpr const char* kErrorDomain = "app.ostrel.audio-helper.pulse";
  static constexpr std::chrono::seconds kStartTimeout{3};
  // How long a stop waits at most for the server's last audio.
  static constexpr std::chrono::milliseconds kDrainTimeout{500};
  // How long it waits at most, after that, for the audio up to the stop: a
  // source that renders in blocks (a virtual device, as a remap source on
  // a sink's monitor is) holds none of its current block until the block
  // is done, one piece at most.
  static constexpr std::chrono::milliseconds kCatchUpTimeout{100};

  explicit PulseEngine(std::shared_ptr<Mirror> mirror);
  ~PulseEngine() override;

  // AudioEngine.
  AudioInputNode& inputNode() override { return *this; }
  void prepare() override {}
  bool startAndReturnError(PlatformError& outError) override;
  void stop() override;
  void reset() override { stop(); }

  // AudioInputNode.
  AudioFormat outputFormatForBus(AudioNodeBus bus) override;
  bool setVoiceProcessingEnabled(bool enabled, PlatformError& outError) override;
  void installTapOnBus(AudioNodeBus bus, std::uint32_t bufferSize, const AudioFormat& format,
                       AudioNodeTapBlock block) override;
  void removeTapOnBus(AudioNodeBus bus) override;

 private:
  struct Tap {
    AudioFormat format;
    std::uint32_t frames = 0;
    std::shared_ptr<const AudioNodeTapBlock> block;
  };
  struct Start;
  std::optional<Tap> tap() const;
  std::shared_ptr<Stream> takeStream();
  // Hands the tap everything recorded up to now (off queue_).
  void drain();
  void onChunk(const Chunk& chunk);                                      // on queue_
  void onEvent(StreamEvent event, const std::shared_ptr<Start>& start);  // on queue_

  std::shared_ptr<Mirror> mirror_;
  dispatch::QueuePtr queue_;
  mutable dispatch::Mutex lock_;
  std::optional<Tap> tap_ GUARDED_BY(lock_);
  std::shared_ptr<Stream> stream_ GUARDED_BY(lock_);
  // Delivery state, on queue_.
  std::optional<ClockServo> servo_;
  std::optional<BufferAssembler> assembler_;
  double rate_ = 0;  // the stream's
  std::uint64_t frame_ = 0;
  // A stop's wait for the audio up to its instant: signalled once a chunk
  // stamped to reach it is taken in.
  struct CatchUp {
    std::uint64_t stopNs = 0;
    std::shared_ptr<dispatch::Semaphore> reached;
  };
  std::optional<CatchUp> catchUp_;
};

class PulseEngineFactory final : public AudioEngineFactory {
 public:
  explicit PulseEngineFactory(std::shared_ptr<Mirror> mirror) : mirror_(std::move(mirror)) {}
  AudioEnginePtr makeEngine() override { return std::make_shared<PulseEngine>(mirror_); }

 private:
  std::shared_ptr<Mirror> mirror_;
};

}  // namespace platform::linux_os::pulse
