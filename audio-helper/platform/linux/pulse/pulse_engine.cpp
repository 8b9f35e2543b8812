#include "audio-helper/platform/linux/pulse/pulse_engine.h"

#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/notification_center.h"

namespace platform::linux_os::pulse {

namespace {

PlatformError engineError(std::int64_t code, std::string message) {
  return PlatformError{PulseEngine::kErrorDomain, code, std::move(message), {}};
}

}  // namespace

// One start's wait for the stream to become ready or fail.
struct PulseEngine::Start {
  dispatch::Semaphore settled;
  std::mutex lock;
  std::optional<StreamEvent> outcome;  // under lock
};

PulseEngine::PulseEngine(std::shared_ptr<Mirror> mirror)
    : mirror_(std::move(mirror)),
      queue_(dispatch::makeSerialQueue("pulse.engine", dispatch::Qos::userInteractive)) {}

PulseEngine::~PulseEngine() { stop(); }

AudioFormat PulseEngine::outputFormatForBus(AudioNodeBus) {
  AudioFormat format{CommonFormat::float32, 0, 0, false};
  auto world = mirror_->world();
  if (const DeviceObject* input = world->device(world->defaultInput)) {
    format.sampleRate = input->rate;
    format.channelCount = input->channels;
  }
  return format;
}

bool PulseEngine::setVoiceProcessingEnabled(bool enabled, PlatformError& outError) {
  if (enabled)
    outError = engineError(2,
                           "voice processing is not available: the sound server offers no echo "
                           "cancellation per stream");
  return !enabled;
}

void PulseEngine::installTapOnBus(AudioNodeBus, std::uint32_t bufferSize, const AudioFormat& format,
                                  AudioNodeTapBlock block) {
  dispatch::MutexLock guard(lock_);
  tap_ = Tap{format, bufferSize, std::make_shared<const AudioNodeTapBlock>(std::move(block))};
}

void PulseEngine::removeTapOnBus(AudioNodeBus) {
  drain();
  dispatch::MutexLock guard(lock_);
  tap_.reset();
}

std::optional<PulseEngine::Tap> PulseEngine::tap() const {
  dispatch::MutexLock guard(lock_);
  return tap_;
}

bool PulseEngine::startAndReturnError(PlatformError& outError) {
  stop();
  const auto tapped = tap();
  AudioFormat format = tapped ? tapped->format : outputFormatForBus(0);
  std::optional<PlatformError> error;
  if (format.commonFormat != CommonFormat::float32 || !(format.sampleRate > 0) ||
      format.channelCount == 0)
    error = engineError(3, "no input device to record, or a format the server cannot deliver");
  std::shared_ptr<Stream> stream;
  auto start = std::make_shared<Start>();
  if (!error) {
    const std::uint32_t frames = tapped && tapped->frames ? tapped->frames : 4096;
    queue_->sync([&] {
      servo_.emplace(ClockServo::Settings{format.sampleRate});
      rate_ = format.sampleRate;
      assembler_.emplace(format, frames);
      frame_ = 0;
    });
    RecordOptions options;
    options.channels = format.channelCount;
    options.rate = std::uint32_t(format.sampleRate);
    options.name = "microphone";
    // Pieces of 50 ms, as the pacers ask of the sinks: a live recorder's
    // latency. A card's source sends every period it captures (5 or 10 ms)
    // whatever its readers ask for, so what comes waits on the main loop
    // until half a piece has come and reaches the queue in one wakeup (a
    // whole piece would wait for the next packet whenever the server
    // splits one). Stamped by their read time (see `latestStartNs`).
    options.fragmentFrames = options.rate / 20;
    options.deliverFrames = options.fragmentFrames / 2;
    std::weak_ptr<PulseEngine> weak = weak_from_this();
    stream = mirror_->openStream(
        options, queue_,
        [weak](Chunk chunk) {
          if (auto self = weak.lock()) self->onChunk(chunk);
        },
        [weak, start](StreamEvent event) {
          if (auto self = weak.lock()) self->onEvent(event, start);
        });
    if (!stream) error = engineError(4, "the sound server is not reachable");
  }
  if (!error && !start->settled.wait(dispatch::after(kStartTimeout)))
    error = engineError(5, "the sound server did not open the input in time");
  if (!error) {
    std::lock_guard<std::mutex> guard(start->lock);
    if (start->outcome != StreamEvent::ready) {
      // The server's own reason, when it gave one.
      const std::string reason = stream->failure();
      error = engineError(6, "the sound server refused to record the default input" +
                                 (reason.empty() ? "" : ": " + reason));
    }
  }
  if (error) {
    if (stream) stream->close();
    outError = *error;
  } else {
    dispatch::MutexLock guard(lock_);
    stream_ = std::move(stream);
  }
  return !error;
}

std::shared_ptr<Stream> PulseEngine::takeStream() {
  dispatch::MutexLock guard(lock_);
  return std::exchange(stream_, nullptr);
}

void PulseEngine::stop() {
  drain();
  if (auto stream = takeStream()) stream->close();
}

void PulseEngine::drain() {
  std::shared_ptr<Stream> stream;
  {
    dispatch::MutexLock guard(lock_);
    if (tap_) stream = stream_;
  }
  if (!stream || queue_->isCurrent()) return;
  const CatchUp catchUp{dispatch::now(), std::make_shared<dispatch::Semaphore>()};
  queue_->sync([&] { catchUp_ = catchUp; });
  stream->requestDrain();
  (void)stream->awaitDrain(dispatch::after(kDrainTimeout));
  // What the server held is taken in; the audio up to the stop may still be
  // in a block the source has not finished.
  (void)catchUp.reached->wait(dispatch::after(kCatchUpTimeout));
  // The chunks it handed over are on the queue; after them, the buffer
  // being filled goes out as it stands.
  queue_->sync([this] {
    catchUp_.reset();
    const auto tapped = tap();
    if (!assembler_ || !tapped || !tapped->block) return;
    assembler_->flush([&](const AudioPCMBuffer& buffer, const AudioTime& when) {
      (*tapped->block)(buffer, when);
    });
  });
}

void PulseEngine::onChunk(const Chunk& chunk) {
  ASSERT_ON_QUEUE(queue_);
  const auto tapped = tap();
  if (!servo_ || !assembler_ || !tapped || !tapped->block) return;
  const auto stamp = servo_->place(frame_, latestStartNs(chunk, rate_));
  frame_ += chunk.frames;
  const BufferAssembler::Emit emit = [&](const AudioPCMBuffer& buffer, const AudioTime& when) {
    (*tapped->block)(buffer, when);
  };
  if (stamp.reanchored) assembler_->flush(emit);
  assembler_->add(chunk.samples.data(), chunk.frames, stamp, emit);
  const auto endNs = stamp.hostNs + std::uint64_t(double(chunk.frames) * 1e9 / rate_);
  if (catchUp_ && endNs >= catchUp_->stopNs) catchUp_->reached->signal();
}

void PulseEngine::onEvent(StreamEvent event, const std::shared_ptr<Start>& start) {
  ASSERT_ON_QUEUE(queue_);
  bool settling = false;
  {
    std::lock_guard<std::mutex> guard(start->lock);
    settling = !start->outcome && event != StreamEvent::moved;
    if (settling) start->outcome = event;
  }
  if (settling) {
    start->settled.signal();
  } else if (event != StreamEvent::ready) {
    // A running engine whose input moved or went away: stopped, then told.
    stop();
    notificationCenter().post(kAudioEngineConfigurationChangeNotification,
                              static_cast<AudioEngine*>(this));
  }
}

}  // namespace platform::linux_os::pulse
