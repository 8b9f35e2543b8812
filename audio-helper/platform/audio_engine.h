// The platform's audio engine (AVAudioEngine on macOS) as the microphone
// uses it: a factory makes engines; an engine has an input node bound to the
// system's default input device; the node reports its output format on a
// bus, switches voice processing, and carries one tap per bus whose block
// receives every captured buffer with its time; the engine prepares, starts
// (with an error), stops and resets.
//
// Each method mirrors one platform call (named in its comment) with its
// arguments and results. Any call may raise a platform exception instead of
// returning (`PlatformException`, platform_exception.h); callers that must
// survive one run the call inside `catchException`.
//
// Configuration changes are posted through the notification centre
// (notification_center.h) as `kAudioEngineConfigurationChangeNotification`
// with the engine as the object.
//
// Linux has no such engine in the product yet: its factory
// (platform/linux/no_audio_engine.h) makes engines whose start always fails
// with a clear error. The simulated one (platform/sim/sim_audio_engine.h)
// models starts that succeed, fail, throw or hang, and taps that deliver at
// the device's cadence.
//
// Threading: any thread may call any method; the calls that open or start the
// device (`inputNode`, `setVoiceProcessingEnabled`, `prepare`,
// `startAndReturnError`) may block their caller for seconds, or for ever.
// One engine is used by one thread at a time. The tap block runs on the
// platform's delivery thread, never on the caller's; after `removeTapOnBus`
// or `stop` returns no new delivery starts, but one already under way may
// still finish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "audio-helper/platform/audio_format.h"
#include "audio-helper/platform/pcm_buffer.h"
#include "audio-helper/platform/platform_exception.h"

namespace platform {

using AudioNodeBus = std::uint32_t;

// The time of a tap buffer's first frame (AVAudioTime): host clock ticks
// (host_clock.h) and whether the platform could supply them.
struct AudioTime {
  std::uint64_t hostTime = 0;
  bool hostTimeValid = false;

  bool operator==(const AudioTime&) const = default;
};

// A tap block (AVAudioNodeTapBlock): the buffer is the platform's and valid
// during the call only; copy what must outlive it.
using AudioNodeTapBlock = std::function<void(const AudioPCMBuffer& buffer, const AudioTime& when)>;

// The engine's input node (AVAudioInputNode). It lives as long as its
// engine.
class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;

  // -[AVAudioNode outputFormatForBus:]. A device without a usable stream
  // reports a rate of 0 or no channels.
  virtual AudioFormat outputFormatForBus(AudioNodeBus bus) = 0;

  // -[AVAudioInputNode setVoiceProcessingEnabled:error:]: true on success;
  // false with the reason in `outError`. Enabling it may change the node's
  // output format.
  virtual bool setVoiceProcessingEnabled(bool enabled, PlatformError& outError) = 0;

  // -[AVAudioNode installTapOnBus:bufferSize:format:block:]: `bufferSize`
  // frames requested per buffer, buffers in `format`. Once the engine runs
  // the block receives every buffer on the delivery thread.
  virtual void installTapOnBus(AudioNodeBus bus, std::uint32_t bufferSize,
                               const AudioFormat& format, AudioNodeTapBlock block) = 0;

  // -[AVAudioNode removeTapOnBus:].
  virtual void removeTapOnBus(AudioNodeBus bus) = 0;
};

class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // -[AVAudioEngine inputNode]: made (and the default input opened) on first
  // use.
  virtual AudioInputNode& inputNode() = 0;
  // -[AVAudioEngine prepare].
  virtual void prepare() = 0;
  // -[AVAudioEngine startAndReturnError:]: true once running; false with the
  // reason in `outError`.
  virtual bool startAndReturnError(PlatformError& outError) = 0;
  // -[AVAudioEngine stop].
  virtual void stop() = 0;
  // -[AVAudioEngine reset].
  virtual void reset() = 0;
};

using AudioEnginePtr = std::shared_ptr<AudioEngine>;

class AudioEngineFactory {
 public:
  virtual ~AudioEngineFactory() = default;

  // -[AVAudioEngine init]: a new engine, not started.
  virtual AudioEnginePtr makeEngine() = 0;
};

AudioEngineFactory& audioEngineFactory();
void installAudioEngineFactory(std::shared_ptr<AudioEngineFactory> factory);

}  // namespace platform
