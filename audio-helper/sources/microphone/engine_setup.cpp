// The engine start job's platform side: making the engine, opening its input
// node, deciding voice processing, building the converter and installing the
// tap, and the buffer path the tap feeds.
#include <charconv>
#include <cmath>
#include <utility>

#include "audio-helper/output/monotonic_clock.h"
#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/sources/microphone/microphone_internal.h"

namespace microphone_internal {

std::string formatRate(double rate) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, rate).ptr;
  std::string text(buffer, end);
  if (std::isfinite(rate) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace microphone_internal

MicrophoneCapture::EngineError MicrophoneCapture::EngineError::invalidInputFormat(
    double sampleRate, std::uint32_t channels) {
  return EngineError(
      "invalid input format (sampleRate=" + microphone_internal::formatRate(sampleRate) +
      ", channels=" + std::to_string(channels) + ")");
}

MicrophoneCapture::EngineError MicrophoneCapture::EngineError::cannotStart(
    const platform::PlatformError& error) {
  return EngineError("engine.start failed: " + error.localizedDescription);
}

MicrophoneCapture::EngineError MicrophoneCapture::EngineError::superseded() {
  return EngineError("engine start superseded by a newer attempt");
}

MicrophoneCapture::EngineError MicrophoneCapture::EngineError::noResampler() {
  return EngineError("could not build a converter for the input format");
}

MicrophoneCapture::StartResult MicrophoneCapture::makeStartedEngine(
    const SessionID& sessionID, const std::optional<InputDevice>& device, int generation) {
  platform::AudioEnginePtr made;
  StartResult result;
  try {
    result = ObjCExceptionTrap::trapping([&] {
      made = platform::audioEngineFactory().makeEngine();
      return startEngine(made, sessionID, device, generation);
    });
  } catch (const LocalizedError& error) {
    if (made) retire(made, false);
    result = error.errorDescription();
  }
  return result;
}

namespace {

bool wantsVoiceProcessing(const platform::AudioFormat& format,
                          const std::optional<InputDevice>& device) {
  return format.channelCount >= 2 && (!device || device->isBuiltIn());
}

}  // namespace

std::shared_ptr<MicrophoneCapture::StartedEngine> MicrophoneCapture::startEngine(
    const platform::AudioEnginePtr& engine, const SessionID& sessionID,
    const std::optional<InputDevice>& device, int generation) {
  const std::uint64_t before = MonotonicClock::nowNs();
  platform::AudioInputNode& node = engine->inputNode();
  platform::AudioFormat format = node.outputFormatForBus(0);
  const std::uint64_t opened = MonotonicClock::nowNs();
  if (opened - before >= 1'000'000'000) {
    emitter->diag().log("opening the input node took " +
                        std::to_string((opened - before) / 1'000'000) + " ms");
  }
  if (!isCurrentGeneration(generation)) throw EngineError::superseded();
  bool voiceProcessing = false;
  if (wantsVoiceProcessing(format, device)) {
    platform::PlatformError error;
    if (node.setVoiceProcessingEnabled(true, error)) {
      voiceProcessing = true;
      format = node.outputFormatForBus(0);
    } else {
      emitter->diag().log("setVoiceProcessingEnabled failed: " + error.localizedDescription);
    }
  }
  if (!(format.sampleRate > 0) || format.channelCount == 0) {
    throw EngineError::invalidInputFormat(format.sampleRate, format.channelCount);
  }
  const bool firstChannel = voiceProcessing && format.channelCount >= 2 &&
                            format.commonFormat == platform::CommonFormat::float32 &&
                            !format.interleaved;
  const auto mono =
      platform::AudioFormat::standard(platform::CommonFormat::float32, format.sampleRate, 1, false);
  const platform::AudioFormat converterInput = firstChannel && mono ? *mono : format;
  std::shared_ptr<Resampler> resampler = Resampler::create(converterInput, targetRate, 1);
  if (!resampler) throw EngineError::noResampler();
  const platform::AudioFormat again = node.outputFormatForBus(0);
  if (again.sampleRate != format.sampleRate || again.channelCount != format.channelCount) {
    throw EngineError::invalidInputFormat(again.sampleRate, again.channelCount);
  }
  if (!isCurrentGeneration(generation)) throw EngineError::superseded();
  node.installTapOnBus(
      0, bufferSize, format,
      makeTapBlock(sessionID, firstChannel && mono, converterInput, std::move(resampler)));
  engine->prepare();
  platform::PlatformError error;
  if (!engine->startAndReturnError(error)) throw EngineError::cannotStart(error);
  return std::make_shared<StartedEngine>(
      StartedEngine{sessionID, engine, device, format, voiceProcessing});
}

platform::AudioNodeTapBlock MicrophoneCapture::makeTapBlock(
    const SessionID& sessionID, bool firstChannel, const platform::AudioFormat& converterInput,
    std::shared_ptr<Resampler> resampler) {
  return [weak = weak_from_this(), sessionID, firstChannel, converterInput,
          resampler = std::move(resampler)](const platform::AudioPCMBuffer& buffer,
                                            const platform::AudioTime& when) {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<platform::AudioPCMBuffer> copy =
        firstChannel ? monoFromChannel0(buffer, converterInput) : deepCopy(buffer);
    if (!copy) return;
    // The source is judged alive where the platform delivers, not where the
    // output queue writes: a reader that leaves the pipe full must not look
    // like a silent microphone to the stall watchdog.
    self->sessionMirror.noteBuffer(sessionID, MonotonicClock::nowNs());
    if (self->inbox.put(Copy{std::move(copy), when, MonotonicClock::nowNs(), sessionID, resampler}))
      self->outputQueue->async([self] { self->writeInbox(); });
  };
}

void MicrophoneCapture::writeInbox() {
  ASSERT_ON_QUEUE(outputQueue);
  inbox.takeInto(writing);
  // Held, the buffers of one burst go to the pipe with one write.
  writer->hold();
  for (const Copy& copy : writing) writeBuffer(copy);
  writer->release();
  writing.clear();
}

void MicrophoneCapture::writeBuffer(const Copy& copy) {
  ASSERT_ON_QUEUE(outputQueue);
  if (!sessionMirror.isCurrent(copy.sessionID)) return;
  // A buffer without a valid host time is placed where it arrived.
  const platform::AudioTime& when = copy.when;
  const std::uint64_t at =
      when.hostTimeValid ? MonotonicClock::hostTimeToNs(when.hostTime) : copy.arrivalNs;
  const std::int64_t positionNs = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(t0);
  for (const Resampler::Chunk& chunk : copy.resampler->convert(*copy.buffer, positionNs)) {
    if (muted.value()) {
      zeros.assign(chunk.samples.size(), 0.0f);
      writer->append(zeros, chunk.positionNs);
    } else {
      writer->append(chunk.samples, chunk.positionNs);
    }
  }
}

void MicrophoneCapture::setCurrentSession(const SessionID& id) {
  ASSERT_ON_QUEUE(controlQueue);
  takeInBuffers();  // the last buffers of the session that ends count too
  currentSessionID = id;
  sessionMirror.publish(id);
}

void MicrophoneCapture::takeInBuffers() {
  ASSERT_ON_QUEUE(controlQueue);
  if (const std::optional<std::uint64_t> at = sessionMirror.takeLastBuffer()) {
    lastBufferAt = at;
    stallRecoveryCount = 0;
    rotationsWithoutBuffer = 0;
    grantedInThisRun = false;
  }
}

void MicrophoneCapture::SessionMirror::publish(const SessionID& current) {
  dispatch::MutexLock guard(mu_);
  current_ = current;
  lastBufferAt_.reset();
}

bool MicrophoneCapture::SessionMirror::isCurrent(const SessionID& id) const {
  dispatch::MutexLock guard(mu_);
  return current_ == id;
}

void MicrophoneCapture::SessionMirror::noteBuffer(const SessionID& id, std::uint64_t atNs) {
  dispatch::MutexLock guard(mu_);
  if (current_ == id) lastBufferAt_ = atNs;
}

std::optional<std::uint64_t> MicrophoneCapture::SessionMirror::takeLastBuffer() {
  dispatch::MutexLock guard(mu_);
  return std::exchange(lastBufferAt_, std::nullopt);
}
