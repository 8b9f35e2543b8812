// A simulated audio engine: engines whose input node reports the format the
// test chooses (by default the simulated machine's default input device),
// whose calls can fail, raise a platform exception, hang until the test
// releases them or take a set time, and whose tap delivers buffers at the
// device's cadence once started.
//
//   auto engines = std::make_shared<SimAudioEngineFactory>(hal);
//   engines->queueScript({.startError = PlatformError{"sim", -10868, "busy"}});
//   engines->queueScript({.hangs = {{EngineCall::start, gate}}});
//   // the third engine and later: the default script (starts and delivers)
//
// Delivery: a started engine with a tap runs a timer on its own queue
// ("sim.engine.<n>.tap") firing every `bufferSize` frames at the format's
// rate, so in virtual time a test fast-forwards through it. Each buffer
// carries the signal of the device that was the sim HAL's default input when
// the input node was opened (silence without one) and the host time of its
// first frame. Stalling keeps the timer running but calls no block; on
// resume the next buffer's time jumps by the stall.
//
// A script's faults for `inputNode` apply to its first call, which opens the
// device; later calls hand out the open node.
//
// Records: every engine made (with the times it was made, started, stopped
// and released), its taps and buffers, and a journal of calls in order
// ("engine 2 start failed", "engine 3 removeTap").
//
// Threading: any thread. One leaf lock guards the knobs and records; it is
// never held while a block runs, a gate is waited on, time is waited for or
// a notice is posted. Create the factory with `std::make_shared`.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio-helper/platform/audio_engine.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/sim/sim_hal.h"

namespace platform::sim {

// The calls of an engine and its input node.
enum class EngineCall {
  inputNode,
  outputFormat,
  setVoiceProcessing,
  installTap,
  removeTap,
  prepare,
  start,
  stop,
  reset,
};
const char* engineCallName(EngineCall call);

// How one engine behaves.
struct EngineScript {
  // What the input node reports. Empty: the default input device of the sim
  // HAL when the node is opened (its nominal rate and input channels,
  // float32, not interleaved); rate 0 and no channels without one.
  std::optional<AudioFormat> format;
  // Every read after the first reports this instead (a device that changed
  // while the engine was being set up).
  std::optional<AudioFormat> formatAfterFirstRead;
  // What the node reports while voice processing is on (empty: unchanged).
  std::optional<AudioFormat> formatWithVoiceProcessing;
  // setVoiceProcessingEnabled fails with this error.
  std::optional<PlatformError> voiceProcessingError;
  // startAndReturnError fails with this error.
  std::optional<PlatformError> startError;
  // The call raises this platform exception.
  std::optional<std::pair<EngineCall, PlatformException>> raises;
  // The call waits until the gate is released.
  std::optional<std::pair<EngineCall, std::shared_ptr<dispatch::Latch>>> hangs;
  // Calls that take this long on the runtime's clock.
  std::map<EngineCall, dispatch::Duration> takes;
  // A started engine's tap delivers buffers (clear: it delivers nothing).
  bool delivers = true;
};

class SimAudioEngineFactory final : public AudioEngineFactory,
                                    public std::enable_shared_from_this<SimAudioEngineFactory> {
 public:
  struct EngineRecord {
    std::size_t number = 0;  // 1 for the first engine made
    dispatch::Time createdAt = 0;
    std::string createdOn;         // the label of the queue that made it, empty off any queue
    dispatch::Time startedAt = 0;  // 0: never started
    dispatch::Time stoppedAt = 0;
    dispatch::Time releasedAt = 0;  // 0: still alive
    bool voiceProcessing = false;
    std::size_t tapsInstalled = 0;
    std::size_t tapsRemoved = 0;
    std::uint64_t buffersDelivered = 0;
  };

  // `hal` is the machine whose default input the engines hear; without one,
  // the simulated HAL installed when an engine opens its input node.
  explicit SimAudioEngineFactory(std::shared_ptr<SimHal> hal = nullptr);
  ~SimAudioEngineFactory() override;

  // ---- knobs the test sets ----------------------------------------------

  // The script of engines made while no queued script is left.
  void setDefaultScript(EngineScript script);
  // The next engine made takes the first queued script.
  void queueScript(EngineScript script);
  // Buffers keep their timer but reach no block (every engine).
  void stopDelivering();
  void resumeDelivering();
  // Buffers from now on carry (or lack) a valid host time; one without it
  // carries a host time of zero.
  void setHostTimeValid(bool valid);
  // Engines started from now on deliver their tap buffers in batches, like
  // SimHal::setWakeInterval (cycle_timer.h). 0 (the default): a wake per
  // buffer.
  void setWakeInterval(dispatch::Duration interval);
  // Posts the configuration-change notice of engine `number` through the
  // installed notification centre, on the calling thread, as the platform
  // does after stopping the engine.
  void postConfigurationChange(std::size_t number);

  // ---- records the test reads ---------------------------------------------

  std::vector<EngineRecord> engines() const;
  std::size_t liveEngines() const;  // made and not yet released
  std::size_t liveTaps() const;     // installed and not removed, on live engines
  std::vector<std::string> journal() const;

  // ---- AudioEngineFactory ---------------------------------------------------

  AudioEnginePtr makeEngine() override;

 private:
  class Engine;
  class Node;
  struct Shared;

  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::sim
