/*
 * Implements the simulated audio engine factory. Every engine made shares one `Shared` block,
 * whose single lock guards the test's knobs, the records, the journal and each engine's own state.
 * Each engine or node call first passes through `perform`, which journals it and then applies the
 * script's hang, delay or exception. Only after that does the call take effect. Opening the input
 * node takes its format and signal from the sim HAL's default input. A successful start with
 * delivery runs a cycle timer on a private serial queue, and each tick fills a buffer and calls
 * the tap with the lock released. `halt`, reached from `stop` or a posted configuration change,
 * drops the timer. Destroying an engine marks its record released.
 */
#include "audio-helper/platform/sim/sim_audio_engine.h"

#include <chrono>
#include <numeric>

#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/host_clock.h"
#include "audio-helper/platform/installed.h"
#include "audio-helper/platform/notification_center.h"
#include "audio-helper/platform/sim/cycle_timer.h"

namespace platform::sim {

// Gives the names used in journal lines such as "engine 3 removeTap"; "?" is reached only for a
// value outside the enum.
const char* engineCallName(EngineCall call) {
  switch (call) {
    case EngineCall::inputNode:
      return "inputNode";
    case EngineCall::outputFormat:
      return "outputFormat";
    case EngineCall::setVoiceProcessing:
      return "setVoiceProcessing";
    case EngineCall::installTap:
      return "installTap";
    case EngineCall::removeTap:
      return "removeTap";
    case EngineCall::prepare:
      return "prepare";
    case EngineCall::start:
      return "start";
    case EngineCall::stop:
      return "stop";
    case EngineCall::reset:
      return "reset";
  }
  return "?";
}

// The factory and every engine hold this block through `shared_ptr`, so an engine that outlives
// the factory can still update its record.
struct SimAudioEngineFactory::Shared {
  explicit Shared(std::shared_ptr<SimHal> simHal) : hal(std::move(simHal)) {}

  dispatch::Mutex lock;  // leaf
  const std::shared_ptr<SimHal> hal;
  EngineScript defaultScript GUARDED_BY(lock);
  std::deque<EngineScript> queued GUARDED_BY(lock);
  // When false, `deliver` returns before calling the tap but has already advanced the frame
  // counter, so after a resume the host times jump by the stall.
  bool delivering GUARDED_BY(lock) = true;
  bool hostTimeValid GUARDED_BY(lock) = true;
  dispatch::Duration wakeInterval GUARDED_BY(lock){0};
  std::vector<EngineRecord> records GUARDED_BY(lock);  // index = number - 1
  // Weak references, so the map never keeps an engine alive; the destructor erases its own entry.
  std::map<std::size_t, std::weak_ptr<Engine>> live GUARDED_BY(lock);
  // Counts engines that currently have a tap; the destructor decrements it for an engine released
  // with its tap still installed.
  std::size_t liveTaps GUARDED_BY(lock) = 0;
  std::vector<std::string> journal GUARDED_BY(lock);

  // Journal lines have the form "engine <n> <what>", for example "engine 2 start failed".
  void noteLocked(std::size_t number, const std::string& what) REQUIRES(lock) {
    journal.push_back("engine " + std::to_string(number) + " " + what);
  }
  void note(std::size_t number, const std::string& what) EXCLUDES(lock) {
    dispatch::MutexLock guard(lock);
    noteLocked(number, what);
  }
};

// One engine; its input node is a member that forwards to it.
class SimAudioEngineFactory::Node final : public AudioInputNode {
 public:
  // The node is a member of its engine, so the reference lives exactly as long as the node.
  explicit Node(Engine& engine) : engine_(engine) {}
  AudioFormat outputFormatForBus(AudioNodeBus bus) override;
  bool setVoiceProcessingEnabled(bool enabled, PlatformError& outError) override;
  void installTapOnBus(AudioNodeBus bus, std::uint32_t bufferSize, const AudioFormat& format,
                       AudioNodeTapBlock block) override;
  void removeTapOnBus(AudioNodeBus bus) override;

 private:
  Engine& engine_;
};

class SimAudioEngineFactory::Engine final : public AudioEngine,
                                            public std::enable_shared_from_this<Engine> {
 public:
  Engine(std::shared_ptr<Shared> shared, std::size_t number, EngineScript script)
      : shared_(std::move(shared)), number_(number), script_(std::move(script)), node_(*this) {}

  // The timer is cancelled first so no further tick is scheduled; ticks already queued hold only a
  // weak reference and cannot reach a dead engine.
  ~Engine() override {
    if (timer_) timer_->cancel();
    dispatch::MutexLock guard(shared_->lock);
    record().releasedAt = dispatch::now();
    shared_->live.erase(number_);
    if (tap_) --shared_->liveTaps;
    shared_->noteLocked(number_, "released");
  }

  // Only the first call opens the device; later ones hand out the node.
  AudioInputNode& inputNode() override {
    // `perform` runs before `open`, so a hang or exception scripted for `inputNode` applies to the
    // first call; if it throws, the device stays unopened and the next call tries again.
    if (!isOpen()) {
      perform(EngineCall::inputNode);
      open();
    }
    return node_;
  }
  void prepare() override { perform(EngineCall::prepare); }
  bool startAndReturnError(PlatformError& outError) override;
  // The call is journalled even for an engine that never started; `halt` sets `stoppedAt` only
  // after a start.
  void stop() override {
    perform(EngineCall::stop);
    halt();
  }
  void reset() override { perform(EngineCall::reset); }

  // Node calls.
  AudioFormat readFormat();
  bool setVoiceProcessing(bool enabled, PlatformError& outError);
  void installTap(std::uint32_t bufferSize, const AudioFormat& format, AudioNodeTapBlock block);
  void removeTap();
  void perform(EngineCall call);

  // Stops delivery, as the platform does before it posts a configuration
  // change.
  void halt();

 private:
  // Numbers start at 1 and records are only ever appended, so `number_ - 1` is always a valid
  // index.
  EngineRecord& record() REQUIRES(shared_->lock) { return shared_->records[number_ - 1]; }
  bool isOpen() EXCLUDES(shared_->lock) {
    dispatch::MutexLock guard(shared_->lock);
    return opened_;
  }
  void open();
  void startDelivery();
  void deliver(dispatch::Duration early);  // the buffer fell due `early` before now

  const std::shared_ptr<Shared> shared_;
  const std::size_t number_;
  const EngineScript script_;
  Node node_;
  bool opened_ GUARDED_BY(shared_->lock) = false;
  AudioFormat deviceFormat_ GUARDED_BY(shared_->lock);
  Signal signal_ GUARDED_BY(shared_->lock);
  int formatReads_ GUARDED_BY(shared_->lock) = 0;
  bool voiceProcessing_ GUARDED_BY(shared_->lock) = false;
  // Held by `shared_ptr` so that `deliver` can copy it under the lock and call it after unlocking,
  // even if `removeTap` clears it meanwhile.
  std::shared_ptr<const AudioNodeTapBlock> tap_ GUARDED_BY(shared_->lock);
  AudioFormat tapFormat_ GUARDED_BY(shared_->lock);
  std::uint32_t bufferSize_ GUARDED_BY(shared_->lock) = 0;
  // The index of the next buffer's first frame; it advances on every tick, including ticks that
  // deliver nothing.
  std::uint64_t frame_ GUARDED_BY(shared_->lock) = 0;
  std::shared_ptr<dispatch::TimerSource> timer_ GUARDED_BY(shared_->lock);
};

// Runs with no lock held, so a hung or slow call never blocks other engines or the test's reads.
// The order is: journal, wait for the gate, wait out the scripted time, then raise. A call with
// all three waits for both before it throws.
void SimAudioEngineFactory::Engine::perform(EngineCall call) {
  shared_->note(number_, engineCallName(call));
  if (script_.hangs && script_.hangs->first == call) script_.hangs->second->wait();
  if (const auto it = script_.takes.find(call); it != script_.takes.end()) {
    // A semaphore nobody signals; waiting on it until the deadline lets the runtime's clock,
    // virtual in tests, advance by the scripted time.
    dispatch::Semaphore never;
    (void)never.wait(dispatch::after(it->second));  // times out by design
  }
  if (script_.raises && script_.raises->first == call) {
    shared_->note(number_, std::string(engineCallName(call)) + " raised");
    // The "raised" line is journalled before throwing, so the journal shows the call and then its
    // exception.
    throw script_.raises->second;
  }
}

// The HAL lookup runs without the lock, and only the final assignment takes it. A repeated call
// returns early, but two callers racing past the first check would both assign.
void SimAudioEngineFactory::Engine::open() {
  if (isOpen()) return;
  std::shared_ptr<SimHal> hal = shared_->hal;
  if (!hal) hal = std::dynamic_pointer_cast<SimHal>(Installed<Hal>::current());
  AudioFormat format{CommonFormat::float32, 0, 0, false};
  Signal signal;
  if (hal) {
    if (const auto device = hal->device(hal->defaultInputDevice())) {
      format.sampleRate = device->nominalRate;
      // Sums the entries of `inputStreams` into a channel count; the test machine's single stream
      // of 2 gives 2 channels.
      format.channelCount = std::accumulate(device->inputStreams.begin(),
                                            device->inputStreams.end(), std::uint32_t{0});
      signal = device->signal;
    }
  }
  dispatch::MutexLock guard(shared_->lock);
  opened_ = true;
  // A scripted format replaces the device's whole format, rate and channels alike.
  deviceFormat_ = script_.format.value_or(format);
  signal_ = std::move(signal);
}

AudioFormat SimAudioEngineFactory::Engine::readFormat() {
  perform(EngineCall::outputFormat);
  open();
  dispatch::MutexLock guard(shared_->lock);
  AudioFormat format = deviceFormat_;
  // The first read returns the device format, and every later read returns the after-first-read
  // format. A voice-processing format, checked last, overrides both while voice processing is on.
  if (formatReads_++ > 0 && script_.formatAfterFirstRead) format = *script_.formatAfterFirstRead;
  if (voiceProcessing_ && script_.formatWithVoiceProcessing) {
    format = *script_.formatWithVoiceProcessing;
  }
  return format;
}

bool SimAudioEngineFactory::Engine::setVoiceProcessing(bool enabled, PlatformError& outError) {
  perform(EngineCall::setVoiceProcessing);
  dispatch::MutexLock guard(shared_->lock);
  // On failure voice processing keeps its previous value, both here and in the record.
  if (script_.voiceProcessingError) {
    outError = *script_.voiceProcessingError;
    shared_->noteLocked(number_, "setVoiceProcessing failed");
    return false;
  }
  voiceProcessing_ = enabled;
  record().voiceProcessing = enabled;
  return true;
}

void SimAudioEngineFactory::Engine::installTap(std::uint32_t bufferSize, const AudioFormat& format,
                                               AudioNodeTapBlock block) {
  perform(EngineCall::installTap);
  dispatch::MutexLock guard(shared_->lock);
  // Replacing an installed tap leaves `liveTaps` unchanged but still counts as another
  // installation in the record.
  if (!tap_) ++shared_->liveTaps;
  tap_ = std::make_shared<const AudioNodeTapBlock>(std::move(block));
  tapFormat_ = format;
  bufferSize_ = bufferSize;
  ++record().tapsInstalled;
}

void SimAudioEngineFactory::Engine::removeTap() {
  perform(EngineCall::removeTap);
  dispatch::MutexLock guard(shared_->lock);
  // Removing when no tap is installed only journals the call.
  if (tap_) {
    --shared_->liveTaps;
    ++record().tapsRemoved;
  }
  tap_.reset();
}

bool SimAudioEngineFactory::Engine::startAndReturnError(PlatformError& outError) {
  perform(EngineCall::start);
  bool started = false;
  {
    dispatch::MutexLock guard(shared_->lock);
    if (script_.startError) {
      outError = *script_.startError;
      shared_->noteLocked(number_, "start failed");
    } else {
      started = true;
      record().startedAt = dispatch::now();
    }
  }
  // Delivery starts after the lock is released, because `startDelivery` takes the lock itself.
  // With `startError` set, `startedAt` stays 0 and no timer starts.
  if (started && script_.delivers) startDelivery();
  return started;
}

void SimAudioEngineFactory::Engine::halt() {
  std::shared_ptr<dispatch::TimerSource> timer;
  {
    dispatch::MutexLock guard(shared_->lock);
    // The timer is moved out under the lock and cancelled outside it. `deliver` checks `timer_`,
    // so a tick already queued still returns without calling the tap.
    timer = std::move(timer_);
    // `stoppedAt` is set once, and only for an engine that started; a second stop keeps the first
    // time.
    if (record().startedAt != 0 && record().stoppedAt == 0) record().stoppedAt = dispatch::now();
  }
  if (timer) timer->cancel();
}

void SimAudioEngineFactory::Engine::startDelivery() {
  double rate = 0;
  std::uint32_t frames = 0;
  dispatch::Duration wakeInterval{};
  {
    dispatch::MutexLock guard(shared_->lock);
    // Uses the tap's rate when it has one and falls back to the device rate.
    rate = tapFormat_.sampleRate > 0 ? tapFormat_.sampleRate : deviceFormat_.sampleRate;
    frames = bufferSize_;
    wakeInterval = shared_->wakeInterval;
  }
  // Without a tap, `bufferSize_` is 0, so an engine started with no tap runs no timer.
  if (rate <= 0 || frames == 0) return;
  const auto period =
      std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / rate));
  auto queue = dispatch::makeSerialQueue("sim.engine." + std::to_string(number_) + ".tap",
                                         dispatch::Qos::userInteractive);
  auto timer = dispatch::makeTimerSource(queue);
  // The callback captures a weak reference, so the timer does not keep the engine alive.
  scheduleCycles(timer, period, wakeInterval, [weak = weak_from_this()](dispatch::Duration early) {
    if (auto self = weak.lock()) self->deliver(early);
  });
  {
    dispatch::MutexLock guard(shared_->lock);
    timer_ = timer;
  }
  timer->resume();
}

void SimAudioEngineFactory::Engine::deliver(dispatch::Duration early) {
  std::shared_ptr<const AudioNodeTapBlock> tap;
  AudioFormat format;
  Signal signal;
  std::uint64_t first = 0;
  std::uint32_t frames = 0;
  bool valid = true;
  {
    dispatch::MutexLock guard(shared_->lock);
    first = frame_;
    // Advanced before the `delivering` check so a stalled tick still uses up its frames: after a
    // one-second stall the next buffer starts about 11 buffers later.
    frame_ += bufferSize_;
    if (!shared_->delivering || !timer_) return;
    tap = tap_;
    format = tapFormat_;
    signal = signal_;
    frames = bufferSize_;
    valid = shared_->hostTimeValid;
  }
  auto buffer = tap ? AudioPCMBuffer::make(format, frames) : nullptr;
  // No buffer is delivered without a tap, or if the buffer cannot be made.
  if (!buffer) return;
  buffer->setFrameLength(frames);
  if (signal && buffer->floatChannelData() != nullptr) {
    const std::uint32_t channels = format.channelCount;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
      // Interleaved data lives in buffer 0, with channel `ch` starting at offset `ch` and the
      // channel count passed along. Otherwise each channel has its own buffer.
      if (format.interleaved) {
        signal.fill(first, ch, buffer->floatChannelData()[0] + ch, frames, channels);
      } else {
        signal.fill(first, ch, buffer->floatChannelData()[ch], frames);
      }
    }
  }
  const auto span =
      static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / format.sampleRate);
  const auto earlyTicks = static_cast<std::uint64_t>(early.count());
  const std::uint64_t wakeTicks = hostTicks();
  const std::uint64_t ticks = wakeTicks > earlyTicks ? wakeTicks - earlyTicks : 0;
  // Without a valid host time the platform's host time means nothing: it
  // stays at zero, so a reader that trusts it places the buffer nowhere
  // near where it belongs.
  const std::uint64_t hostTime = !valid ? 0 : ticks > span ? ticks - span : 0;
  (*tap)(*buffer, AudioTime{hostTime, valid});
  dispatch::MutexLock guard(shared_->lock);
  // Counted only after the tap returns, so stalled ticks and missing buffers are not counted.
  ++record().buffersDelivered;
}

AudioFormat SimAudioEngineFactory::Node::outputFormatForBus(AudioNodeBus) {
  return engine_.readFormat();
}
bool SimAudioEngineFactory::Node::setVoiceProcessingEnabled(bool enabled, PlatformError& outError) {
  return engine_.setVoiceProcessing(enabled, outError);
}
void SimAudioEngineFactory::Node::installTapOnBus(AudioNodeBus, std::uint32_t bufferSize,
                                                  const AudioFormat& format,
                                                  AudioNodeTapBlock block) {
  engine_.installTap(bufferSize, format, std::move(block));
}
void SimAudioEngineFactory::Node::removeTapOnBus(AudioNodeBus) { engine_.removeTap(); }

// ---- the factory ----------------------------------------------------------

SimAudioEngineFactory::SimAudioEngineFactory(std::shared_ptr<SimHal> hal)
    : shared_(std::make_shared<Shared>(std::move(hal))) {}

SimAudioEngineFactory::~SimAudioEngineFactory() = default;

void SimAudioEngineFactory::setDefaultScript(EngineScript script) {
  dispatch::MutexLock guard(shared_->lock);
  shared_->defaultScript = std::move(script);
}

void SimAudioEngineFactory::queueScript(EngineScript script) {
  dispatch::MutexLock guard(shared_->lock);
  shared_->queued.push_back(std::move(script));
}

void SimAudioEngineFactory::stopDelivering() {
  dispatch::MutexLock guard(shared_->lock);
  shared_->delivering = false;
}

void SimAudioEngineFactory::resumeDelivering() {
  dispatch::MutexLock guard(shared_->lock);
  shared_->delivering = true;
}

void SimAudioEngineFactory::setWakeInterval(dispatch::Duration interval) {
  dispatch::MutexLock guard(shared_->lock);
  shared_->wakeInterval = interval;
}

void SimAudioEngineFactory::setHostTimeValid(bool valid) {
  dispatch::MutexLock guard(shared_->lock);
  shared_->hostTimeValid = valid;
}

// The notice is journalled even when no live engine has that number, in which case nothing is
// posted.
void SimAudioEngineFactory::postConfigurationChange(std::size_t number) {
  std::shared_ptr<Engine> engine;
  {
    dispatch::MutexLock guard(shared_->lock);
    if (const auto it = shared_->live.find(number); it != shared_->live.end()) {
      engine = it->second.lock();
    }
    shared_->noteLocked(number, "configuration change");
  }
  if (!engine) return;
  // The platform stops the engine before it tells anyone.
  engine->halt();
  // The engine pointer is the notice's object, so observers registered for this engine or for no
  // object receive it.
  notificationCenter().post(kAudioEngineConfigurationChangeNotification,
                            static_cast<const AudioEngine*>(engine.get()));
}

std::vector<SimAudioEngineFactory::EngineRecord> SimAudioEngineFactory::engines() const {
  dispatch::MutexLock guard(shared_->lock);
  return shared_->records;
}

std::size_t SimAudioEngineFactory::liveEngines() const {
  dispatch::MutexLock guard(shared_->lock);
  return shared_->live.size();
}

std::size_t SimAudioEngineFactory::liveTaps() const {
  dispatch::MutexLock guard(shared_->lock);
  return shared_->liveTaps;
}

std::vector<std::string> SimAudioEngineFactory::journal() const {
  dispatch::MutexLock guard(shared_->lock);
  return shared_->journal;
}

AudioEnginePtr SimAudioEngineFactory::makeEngine() {
  dispatch::MutexLock guard(shared_->lock);
  EngineScript script = shared_->defaultScript;
  if (!shared_->queued.empty()) {
    script = std::move(shared_->queued.front());
    shared_->queued.pop_front();
  }
  // Numbers come from the record count, so the first engine is 1 and numbers are never reused.
  const std::size_t number = shared_->records.size() + 1;
  shared_->records.push_back(
      EngineRecord{number, dispatch::now(), dispatch::currentQueueLabel().value_or("")});
  auto engine = std::make_shared<Engine>(shared_, number, std::move(script));
  // Stored as a weak reference, so the caller's pointer alone decides when the engine is released.
  shared_->live[number] = engine;
  shared_->noteLocked(number, "created");
  return engine;
}

}  // namespace platform::sim
