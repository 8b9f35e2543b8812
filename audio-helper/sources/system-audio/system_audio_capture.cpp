/*
 * Captures system audio through a process tap and writes it, converted, to the system track.
 * Starting runs on the control queue: it builds a stack of tap, aggregate device, converter and
 * I/O proc, starts the device and goes live. The I/O block runs on the sample queue. It copies
 * each cycle's buffers with a position relative to t0 and passes them through an inbox to the
 * output queue, which converts and writes them. Generation numbers tie each copy to the stack that
 * made it, so copies from a stack that is no longer current are dropped.
 */
#include "audio-helper/sources/system-audio/system_audio_capture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "audio-helper/audio/devices/audio_devices.h"
#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/pcm_buffer.h"

using namespace platform;

// What one stack's I/O block uses, fixed when the stack is built: the tap's
// format, the converter for it, and the generation its buffers count for;
// and when its last buffer with data came, for the watchdog.
struct SystemAudioCapture::Feed {
  AudioStreamBasicDescription tapFormat;
  AudioFormat avFormat;
  std::shared_ptr<Resampler> resampler;
  std::int64_t generation = 0;
  // Monotonic ns, 0 for none yet. Stored by the I/O block on the sample
  // queue and read by the watchdog on the control queue: a hop to the
  // control queue for every cycle would wake its thread ~94 times a second.
  mutable std::atomic<std::uint64_t> lastBufferNs{0};
};

namespace {

const nlohmann::json kSystemTrack = {{"track", std::string(track::name(Track::system))}};

// A new PCM buffer of `frameCount` frames holding the buffer list's data,
// buffer by buffer as far as both lists reach.
AudioPCMBufferPtr copyPCM(const AudioBufferList& from, const AudioFormat& format,
                          std::uint32_t frameCount) {
  AudioPCMBufferPtr buffer = AudioPCMBuffer::make(format, frameCount);
  // The result is null when the PCM buffer cannot be made, and the caller then drops the cycle.
  if (!buffer) return buffer;
  buffer->setFrameLength(frameCount);
  AudioBufferList& to = buffer->mutableAudioBufferList();
  // Buffers past the shorter list, and buffers with no data on either side, are left as allocated.
  // Each copied buffer gets the smaller of the two byte sizes; for example, 4096 source bytes
  // copied into 8192 leave 4096.
  const std::uint32_t count = std::min(from.mNumberBuffers, to.mNumberBuffers);
  for (std::uint32_t i = 0; i < count; ++i) {
    const AudioBuffer& source = from.buffers()[i];
    AudioBuffer& destination = to.buffers()[i];
    if (!source.mData || !destination.mData) continue;
    const std::uint32_t bytes = std::min(source.mDataByteSize, destination.mDataByteSize);
    std::memcpy(destination.mData, source.mData, bytes);
    if (bytes != 0) destination.mDataByteSize = bytes;
  }
  return buffer;
}

}  // namespace

SystemAudioCapture::SystemAudioCapture(std::shared_ptr<TrackWriter> writer,
                                       std::shared_ptr<Emitter> emitter,
                                       std::shared_ptr<DeviceWatch> deviceWatch, double targetRate,
                                       std::uint64_t t0, std::set<pid_t> excludedPIDs,
                                       std::string tapName, dispatch::QueuePtr outputQueue)
    : writer_(std::move(writer)),
      emitter_(std::move(emitter)),
      deviceWatch_(std::move(deviceWatch)),
      targetRate_(targetRate),
      t0_(t0),
      excludedPIDs_(std::move(excludedPIDs)),
      tapName_(std::move(tapName)),
      controlQueue_(dispatch::makeSerialQueue("audio-helper.system.control")),
      sampleQueue_(dispatch::makeSerialQueue("audio-helper.system.samples")),
      outputQueue_(std::move(outputQueue)) {}

SystemAudioCapture::~SystemAudioCapture() {
  if (watchdog_) watchdog_->cancel();
}

void SystemAudioCapture::start(std::function<void(StartOutcome)> completion) {
  // The task holds the capture strongly until startOnQueue has run, and completion is called on
  // the control queue.
  controlQueue_->async([self = shared_from_this(), completion = std::move(completion)] {
    self->startOnQueue(completion);
  });
}

std::string SystemAudioCapture::deviceName() {
  std::string name;
  // running_ is read on the control queue, which owns it. The name is empty unless a stack is
  // live.
  controlQueue_->sync([&] { name = running_ ? tapName_ : std::string(); });
  return name;
}

// ---- starting --------------------------------------------------------------------

void SystemAudioCapture::startOnQueue(const std::function<void(StartOutcome)>& completion) {
  ASSERT_ON_QUEUE(controlQueue_);
  if (running_) return;
  const tap_stack::SystemGates gates = tap_stack::systemGates();
  // Without process taps, the completion gets the unsupported code at once and nothing is built.
  if (!gates.taps) {
    completion(Unavailable{system_audio::kUnsupportedCode, system_audio::kNeedsNewerSystem});
    return;
  }
  if (gates.permissionPrompt)
    emitter_->warning("permission-prompt",
                      "возможен системный запрос доступа к записи системного звука", kSystemTrack);
  StartOutcome outcome = Started{};
  // feedGeneration_ is set to the new value before the I/O proc exists, so the output queue
  // accepts this stack's first buffers. generation_ itself is advanced only in becomeLive.
  const std::int64_t generation = generation_ + 1;
  feedGeneration_ = generation;
  try {
    Stack stack = buildStack(generation);
    tap_stack::PendingStack pending;
    *pending = stack.resources;
    tap_stack::startDevice(stack.resources);
    pending.release();
    becomeLive(std::move(stack));
  } catch (const CaptureError& error) {
    // -1 matches no feed, so writeInbox drops any copies already queued from the failed stack.
    feedGeneration_ = -1;
    outcome = Unavailable{error.unavailableCode(),
                          system_audio::kUnavailablePrefix + error.description()};
  }
  completion(outcome);
  if (gates.permissionPrompt)
    emitter_->warning("permission-resolved", "запрос доступа к записи системного звука завершён",
                      kSystemTrack);
}

void SystemAudioCapture::becomeLive(Stack stack) {
  ASSERT_ON_QUEUE(controlQueue_);
  stack_ = std::move(stack);
  running_ = true;
  // generation_ now equals feedGeneration_. The arrival and restart bookkeeping are reset for the
  // new stack before the watchdog and the listeners begin.
  generation_ += 1;
  startedAt_ = MonotonicClock::nowNs();
  lastBufferAt_.reset();
  restartCount_ = 0;
  writer_->setLive(true);
  startWatchdog();
  listen();
}

// ---- building ------------------------------------------------------------------------

SystemAudioCapture::Stack SystemAudioCapture::buildStack(std::int64_t generation) {
  // The gates are checked again so that any caller gets unsupported as an error. Each object
  // created below is recorded in pending as soon as it exists.
  if (!tap_stack::systemGates().taps) throw CaptureError(CaptureError::Kind::unsupported);
  const std::vector<AudioObjectID> excluded = excludedProcessObjects();
  tap_stack::PendingStack pending;
  const tap_stack::Tap tap = tap_stack::createTap(excluded, tapName_);
  pending->tapID = tap.id;
  const AudioStreamBasicDescription format = tap_stack::readTapFormat(tap.id);
  pending->aggregateID =
      tap_stack::createAggregate(tapName_, aggregateUIDPrefix + newUUIDString(), tap.uuid);
  const std::optional<AudioFormat> avFormat = AudioFormat::fromStreamDescription(format);
  std::shared_ptr<Resampler> resampler;
  if (avFormat) resampler = Resampler::create(*avFormat, targetRate_, 2);
  // A tap whose stream format cannot be read, or a format with no resampler, both end as
  // cannotBuildConverter.
  if (!resampler) throw CaptureError(CaptureError::Kind::cannotBuildConverter);
  auto feed = std::make_shared<Feed>();
  feed->tapFormat = format;
  feed->avFormat = *avFormat;
  feed->resampler = resampler;
  feed->generation = generation;
  // The feed is complete before the I/O block captures it. It is then shared by the block, the
  // stack and every copy the block produces.
  pending->ioProcID = tap_stack::createIOProc(pending->aggregateID, sampleQueue_, ioBlock(feed));
  emitter_->diag().log(formatLine(format));
  return Stack{pending.release(), std::move(feed), excluded};
}

std::vector<AudioObjectID> SystemAudioCapture::excludedProcessObjects() {
  std::vector<std::uint32_t> objects = AudioDevices::processObjectsToExclude(excludedPIDs_);
  // An empty list is only logged; the tap is still built and excludes no process.
  if (objects.empty())
    emitter_->diag().log(
        "system audio: ни один процесс не исключён из тапа — проверь --exclude-pid");
  return objects;
}

std::string SystemAudioCapture::formatLine(const AudioStreamBasicDescription& format) const {
  std::string line = "system audio tap: rate=" + tap_stack::rateText(format.mSampleRate) +
                     " channels=" + std::to_string(format.mChannelsPerFrame);
  if (deviceWatch_)
    if (auto summary = deviceWatch_->knownOutputSummary()) line += " " + *summary;
  return line;
}

AudioDeviceIOBlock SystemAudioCapture::ioBlock(std::shared_ptr<const Feed> feed) {
  // The block holds the capture weakly, so a cycle after the capture is gone does nothing. It
  // holds its feed strongly, so the format and converter it uses stay valid.
  std::weak_ptr<SystemAudioCapture> weak = weak_from_this();
  return [weak, feed = std::move(feed)](const AudioTimeStamp*, const AudioBufferList* input,
                                        const AudioTimeStamp* inputTime, AudioBufferList*,
                                        const AudioTimeStamp*) {
    if (auto self = weak.lock()) self->handleInput(feed, input, inputTime);
  };
}

// ---- the buffer path -------------------------------------------------------------------

void SystemAudioCapture::handleInput(const std::shared_ptr<const Feed>& feed,
                                     const AudioBufferList* input, const AudioTimeStamp* time) {
  ASSERT_ON_QUEUE(sampleQueue_);
  const std::uint32_t bytesPerFrame = feed->tapFormat.mBytesPerFrame;
  if (bytesPerFrame == 0 || !input || input->mNumberBuffers == 0) return;
  const AudioBuffer& first = input->buffers()[0];
  if (!first.mData) return;
  const std::uint64_t arrivalNs = MonotonicClock::nowNs();
  // The arrival time is stored before the size check, so a cycle shorter than one frame still
  // counts as an arrival for the watchdog.
  feed->lastBufferNs.store(arrivalNs, std::memory_order_relaxed);
  if (first.mDataByteSize < bytesPerFrame) return;
  // The frame count comes from the first buffer. For example, 4096 bytes at 8 bytes per frame make
  // 512 frames, and a partial trailing frame is not counted.
  AudioPCMBufferPtr buffer = copyPCM(*input, feed->avFormat, first.mDataByteSize / bytesPerFrame);
  if (!buffer) return;
  const bool hostValid = time && (time->mFlags & kAudioTimeStampHostTimeValid);
  // Host time is used when the stamp marks it valid, otherwise the arrival time. The position is
  // relative to t0 and is negative for audio before it.
  const std::uint64_t atNs = hostValid ? MonotonicClock::hostTimeToNs(time->mHostTime) : arrivalNs;
  const std::int64_t positionNs = std::int64_t(atNs) - std::int64_t(t0_);
  deliverToOutput(Copy{feed, std::move(buffer), positionNs});
}

void SystemAudioCapture::deliverToOutput(Copy copy) {
  // writeInbox is scheduled only when put returns true, and one drain takes every copy queued so
  // far.
  if (inbox_.put(std::move(copy)))
    outputQueue_->async([self = shared_from_this()] { self->writeInbox(); });
}

void SystemAudioCapture::writeInbox() {
  ASSERT_ON_QUEUE(outputQueue_);
  inbox_.takeInto(writing_);
  // Held, the cycles of one batch go to the pipe with one write.
  writer_->hold();
  for (const Copy& copy : writing_) {
    // Copies from a stack other than the current one, or any copy after a failed start set -1, are
    // skipped without touching their converter.
    if (feedGeneration_.load() != copy.feed->generation) continue;
    for (const Resampler::Chunk& chunk :
         copy.feed->resampler->convert(*copy.buffer, copy.positionNs))
      writer_->append(chunk.samples, chunk.positionNs);
    lastFeed_ = copy.feed;
  }
  writer_->release();
  writing_.clear();
}

void SystemAudioCapture::writeConverterTail() {
  ASSERT_ON_QUEUE(outputQueue_);
  if (!lastFeed_) return;
  // The tail is written only if that stack is still current. lastFeed_ is cleared either way, so a
  // second call does nothing.
  if (feedGeneration_.load() == lastFeed_->generation) {
    if (const std::optional<Resampler::Chunk> tail = lastFeed_->resampler->finish())
      writer_->append(tail->samples, tail->positionNs);
  }
  lastFeed_.reset();
}

void SystemAudioCapture::takeInBuffers() {
  ASSERT_ON_QUEUE(controlQueue_);
  if (!stack_) return;
  const std::uint64_t arrivalNs = stack_->feed->lastBufferNs.load(std::memory_order_relaxed);
  // 0 means no buffer with data has arrived yet, so the last arrival and the restart count keep
  // their values.
  if (arrivalNs == 0) return;
  lastBufferAt_ = arrivalNs;
  restartCount_ = 0;
}
