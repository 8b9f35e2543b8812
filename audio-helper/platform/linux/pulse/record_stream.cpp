/*
 * Records from the sound server through one stream per RecordStream and hands the audio on as
 * chunks of float samples with their times. `open` builds and connects the stream under the
 * main-loop lock. Main-loop callbacks for reads, state, moves, buffer attributes and timing
 * replies gather samples in handOver and pass each chunk to an inbox or post it through the gate
 * to onChunk on the queue. Timing snapshots may be asked before the first audio, and about once a
 * second for the sink's latency. A drain asks for 10 ms pieces, waits for a timing reply, hands
 * over what is left and then signals a semaphore that awaitDrain waits on. `close` cancels pending
 * operations, detaches callbacks and disconnects, then closes the gate.
 */
#include "audio-helper/platform/linux/pulse/record_stream.h"

#include <pulse/error.h>

#include <cmath>
#include <cstring>

#include "audio-helper/platform/handler_gate.h"
#include "audio-helper/platform/linux/pulse/monotonic.h"
#include "audio-helper/platform/linux/pulse/text.h"

namespace platform::linux_os::pulse {

namespace {

// The host time of the oldest frame the stream holds for us.
std::optional<std::uint64_t> oldestFrameTime(pa_stream* stream) {
  // Latency comes in microseconds and is scaled to ns. Positive latency means the oldest frame is
  // older than now, clamped at 0. For example, now = 5,000,000 ns and 2000 µs gives 3,000,000.
  // Returns nullopt when the library gives no latency.
  std::optional<std::uint64_t> at;
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
    const std::uint64_t now = monotonicNs();
    const std::uint64_t ns = latency * 1000u;
    at = negative ? now + ns : (now > ns ? now - ns : 0);
  }
  return at;
}

// The library's words for the last error of `stream`'s context.
std::string lastError(pa_stream* stream) {
  return validText(pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
}

}  // namespace

// Subtracts the chunk's duration from its read time. For example, 480 frames at 48000 Hz last
// 10,000,000 ns, so readNs 25,000,000 gives 15,000,000. A shorter readNs gives 0.
std::uint64_t latestStartNs(const Chunk& chunk, double rate) {
  const auto length = std::uint64_t(double(chunk.frames) * 1e9 / rate);
  return chunk.readNs > length ? chunk.readNs - length : 0;
}

// Lets handlers run until the stream is closed, and lets `close` wait for a
// handler that is running.
struct RecordStream::Gate {
  explicit Gate(dispatch::QueuePtr queue) : handlers(std::move(queue)) {}
  HandlerGate handlers;
  // The handlers live in the shared gate rather than in the stream, so posted jobs holding the
  // gate reach them without touching the RecordStream.
  ChunkHandler onChunk;
  EventHandler onEvent;
};

RecordStream::RecordStream(std::shared_ptr<Connection> connection, RecordOptions options,
                           dispatch::QueuePtr queue)
    : connection_(std::move(connection)),
      options_(std::move(options)),
      queue_(std::move(queue)),
      gate_(std::make_shared<Gate>(queue_)) {}

std::shared_ptr<RecordStream> RecordStream::open(std::shared_ptr<Connection> connection,
                                                 RecordOptions options, dispatch::QueuePtr queue,
                                                 ChunkHandler onChunk, EventHandler onEvent) {
  std::shared_ptr<RecordStream> stream(
      new RecordStream(std::move(connection), std::move(options), std::move(queue)));
  // The handlers are set before connect, since callbacks may post events once the main loop runs.
  // The loop lock keeps callbacks out until setup ends. A failed connect returns null.
  stream->gate_->onChunk = std::move(onChunk);
  stream->gate_->onEvent = std::move(onEvent);
  MainLoopGuard guard(stream->connection_->loopLock());
  if (!stream->connect(stream->connection_->context())) stream.reset();
  return stream;
}

RecordStream::~RecordStream() { close(); }

bool RecordStream::connect(pa_context* context) {
  // The stream is connected only on a ready context. Samples are 32-bit floats, which is the 4
  // bytes per sample used in every size below.
  if (!context || pa_context_get_state(context) != PA_CONTEXT_READY) return false;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, options_.rate, std::uint8_t(options_.channels)};
  stream_ = pa_stream_new(context, options_.name.c_str(), &spec, nullptr);
  bool ok = stream_ != nullptr;
  if (!ok) noteFailure(validText(pa_strerror(pa_context_errno(context))), "could not be made");
  if (ok && options_.sinkInput)
    ok = pa_stream_set_monitor_stream(stream_, *options_.sinkInput) == 0;
  if (ok) {
    pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);
    pa_stream_set_state_callback(stream_, &RecordStream::onState, this);
    pa_stream_set_moved_callback(stream_, &RecordStream::onMoved, this);
    pa_stream_set_buffer_attr_callback(stream_, &RecordStream::onBufferAttr, this);
    // Fragments of 10 ms unless asked otherwise.
    const std::uint32_t frames =
        options_.fragmentFrames ? options_.fragmentFrames : options_.rate / 100;
    const std::uint32_t fragment = frames * options_.channels * 4;
    // onRead holds back pieces until this many bytes are readable. For example, 960 stereo frames
    // need 7680 bytes.
    minimumBytes_ = std::size_t(options_.deliverFrames) * options_.channels * 4;
    // Every field but fragsize is -1, which leaves it to the server.
    pa_buffer_attr attr{std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1),
                        fragment};
    // The server's timing is asked for only where the raw times are wanted:
    // each update is a request and a reply on the main loop.
    auto flags = PA_STREAM_ADJUST_LATENCY;
    if (options_.rawTimes)
      flags =
          pa_stream_flags_t(flags | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (options_.sinkInput) flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    // A corked stream still holds its source, and a monitor's sink, to its
    // latency, and no audio flows.
    if (options_.discard) flags = pa_stream_flags_t(flags | PA_STREAM_START_CORKED);
    // An empty device name passes null, so the server picks the source.
    const char* device = options_.device.empty() ? nullptr : options_.device.c_str();
    // Kept so noteBufferAttr can report what was asked beside what was granted.
    askedFragment_ = fragment;
    ok = pa_stream_connect_record(stream_, device, &attr, flags) == 0;
    if (!ok) noteFailure(lastError(stream_), "could not connect");
  }
  // On failure the callbacks are detached before the stream is released, and stream_ is left null.
  if (!ok && stream_) {
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  return ok;
}

void RecordStream::close() {
  {
    MainLoopGuard guard(connection_->loopLock());
    // Each pending operation is cancelled and released so no reply later reaches this object.
    // endDrain frees any awaitDrain waiter.
    for (pa_operation** op : {&drainOp_, &latencyOp_, &timingUpdate_})
      if (*op) {
        pa_operation_cancel(*op);
        pa_operation_unref(*op);
        *op = nullptr;
      }
    endDrain();
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_set_buffer_attr_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  // A handler running on the queue finishes first, unless it is the caller.
  gate_->handlers.close();
}

void RecordStream::requestDrain() {
  MainLoopGuard guard(connection_->loopLock());
  // A fresh semaphore per request. The short-pieces request is made only for a ready stream that
  // keeps its audio and has no drain pending. Otherwise the drain ends at once.
  drained_ = std::make_shared<dispatch::Semaphore>();
  // From now on every piece goes on as it comes.
  minimumBytes_ = 0;
  if (stream_ && !options_.discard && !drainOp_ &&
      pa_stream_get_state(stream_) == PA_STREAM_READY) {
    // A source hands its audio on in pieces of the latency its readers
    // ask for; asked for 10 ms, it hands on what it holds at once.
    const std::uint32_t fragment = options_.rate / 100 * options_.channels * 4;
    pa_buffer_attr attr{std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1), std::uint32_t(-1),
                        fragment};
    askedFragment_ = fragment;
    drainOp_ = pa_stream_set_buffer_attr(stream_, &attr, &RecordStream::onShortPieces, this);
    if (!drainOp_) noteFailure(lastError(stream_), "could not be asked for short pieces");
  }
  if (!drainOp_) endDrain();
}

// The semaphore is taken under the lock but waited on outside it, since the main loop signals it
// while holding that lock. Returns true when no drain is pending.
bool RecordStream::awaitDrain(dispatch::Time deadline) {
  std::shared_ptr<dispatch::Semaphore> drained;
  {
    MainLoopGuard guard(connection_->loopLock());
    drained = drained_;
  }
  return !drained || drained->wait(deadline);
}

void RecordStream::onShortPieces(pa_stream* stream, int success, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  s->connection_->loopLock().assertHeld();
  // The drain goes on whether or not the short pieces were granted. If no timing update can be
  // asked, onDrained runs directly with drainOp_ already replaced by null.
  pa_operation_unref(s->drainOp_);
  if (success)
    s->noteBufferAttr(stream);
  else
    s->noteFailure(lastError(stream), "refused short pieces");
  // What the source handed on when it was told has been sent before the
  // reply to a request made now.
  s->drainOp_ = pa_stream_update_timing_info(stream, &RecordStream::onDrained, s);
  if (!s->drainOp_) onDrained(stream, 0, self);
}

void RecordStream::onDrained(pa_stream* stream, int, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  s->connection_->loopLock().assertHeld();
  if (s->drainOp_) pa_operation_unref(s->drainOp_);
  s->drainOp_ = nullptr;
  // Hands over everything still readable, since minimumBytes_ is 0 by now, and then signals the
  // drain's waiter.
  s->handOver(stream);
  s->endDrain();
}

void RecordStream::onSinkLatency(pa_stream* stream, int success, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  s->connection_->loopLock().assertHeld();
  // A failed reply leaves sinkLatencyNs_ at its last value.
  pa_operation_unref(s->latencyOp_);
  s->latencyOp_ = nullptr;
  if (success)
    s->learnSinkLatency(stream);
  else
    s->noteFailure(lastError(stream), "gave no timing");
}

void RecordStream::onBufferAttr(pa_stream* stream, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  s->connection_->loopLock().assertHeld();
  s->noteBufferAttr(stream);
}

void RecordStream::noteBufferAttr(pa_stream* stream) {
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream);
  if (!granted) return;
  // For example, 48000 Hz stereo is 384 bytes per ms, so a fragsize of 3840 reads as 10 ms. A
  // value of -1 reads as default. The note key carries the stream's name.
  const double bytesPerMs = options_.rate * options_.channels * 4 / 1000.0;
  const auto ms = [&](std::uint32_t bytes) {
    return bytes == std::uint32_t(-1) ? std::string("default")
                                      : std::to_string(std::lround(bytes / bytesPerMs)) + " ms";
  };
  connection_->note("pulse-buffer-" + options_.name,
                    "sound server stream \"" + options_.name + "\": pieces of " +
                        ms(granted->fragsize) + " granted (asked " + ms(askedFragment_) +
                        "), at most " + ms(granted->maxlength) + " held");
}

void RecordStream::noteFailure(const std::string& reason, const std::string& what) {
  connection_->note("pulse-failed-" + options_.name,
                    "sound server stream \"" + options_.name + "\" " + what + ": " + reason);
}

void RecordStream::learnSinkLatency(pa_stream* stream) {
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (!timing) return;
  // The server took its snapshot about halfway between the read and the
  // reply; the sink's latency shrinks in real time until it renders again.
  const std::uint64_t sinceRead = (monotonicNs() - latencyAskedNs_) / 2;
  sinkLatencyNs_ = timing->sink_usec * 1000 + sinceRead;
}

void RecordStream::endDrain() {
  // Does nothing when no drain is pending.
  if (drained_) drained_->signal();
  drained_.reset();
}

std::string RecordStream::deviceName() {
  MainLoopGuard guard(connection_->loopLock());
  // Empty when the stream is closed or the library knows no device name.
  const char* name = stream_ ? pa_stream_get_device_name(stream_) : nullptr;
  return std::string(name ? name : "");
}

std::string RecordStream::failure() {
  MainLoopGuard guard(connection_->loopLock());
  return failure_;
}

void RecordStream::post(std::function<void()> job) {
  // The job captures the gate, not the stream, and runs only through handlers.run.
  queue_->async([gate = gate_, job = std::move(job)] { gate->handlers.run(job); });
}

void RecordStream::onRead(pa_stream* stream, std::size_t readable, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  s->connection_->loopLock().assertHeld();
  // Pieces wait in the stream until enough have come.
  if (s->delivered_ && readable < s->minimumBytes_) return;
  if (s->options_.discard) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) pa_stream_drop(stream);
    return;
  }
  // Where raw times or the sink's latency are wanted, the first audio
  // waits for a timing snapshot that includes it.
  if ((s->options_.rawTimes || s->options_.sinkLatency) && s->timing_ == Timing::stale) {
    s->latencyAskedNs_ = monotonicNs();
    s->timingUpdate_ = pa_stream_update_timing_info(stream, &RecordStream::onTiming, s);
    s->timing_ = s->timingUpdate_ ? Timing::asked : Timing::fresh;
  }
  // While a snapshot is pending, data stays in the stream; onTiming calls onRead again.
  if (s->timing_ == Timing::asked) return;
  s->handOver(stream);
}

void RecordStream::handOver(pa_stream* stream) {
  const std::uint32_t frameBytes = options_.channels * 4;
  Chunk chunk;
  if (options_.rawTimes) chunk.rawHostNs = oldestFrameTime(stream);
  chunk.readNs = monotonicNs();
  const void* data = nullptr;
  std::size_t bytes = 0;
  // A piece whose data is null is a hole of `bytes`. A trailing part of a sample is left out by
  // the division by 4.
  while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
    const std::size_t at = chunk.samples.size();
    chunk.samples.resize(at + bytes / 4, 0.0f);  // a hole reads as silence
    if (data) std::memcpy(chunk.samples.data() + at, data, bytes / 4 * 4);
    pa_stream_drop(stream);
  }
  // A partial frame is cut off. For example, 7 samples in stereo are 28 bytes, which make 3
  // frames, so 6 samples are kept.
  chunk.frames = std::uint32_t(chunk.samples.size() * 4 / frameBytes);
  chunk.samples.resize(std::size_t(chunk.frames) * options_.channels);
  if (chunk.frames == 0) return;
  delivered_ = true;
  chunk.sinkLatencyNs = sinkLatencyNs_;
  constexpr std::uint64_t kLatencyEveryNs = 1'000'000'000;
  // The sink's latency is re-asked at most once a second and never while a request is pending.
  // latencyAskedNs_ also feeds learnSinkLatency.
  if (options_.sinkLatency && !latencyOp_ && chunk.readNs - latencyAskedNs_ >= kLatencyEveryNs) {
    latencyAskedNs_ = chunk.readNs;
    latencyOp_ = pa_stream_update_timing_info(stream, &RecordStream::onSinkLatency, this);
  }
  if (options_.inbox)
    (void)options_.inbox->put(KeyedChunk{options_.inboxKey, std::move(chunk)});
  else
    post([gate = gate_, chunk = std::move(chunk)]() mutable { gate->onChunk(std::move(chunk)); });
}

void RecordStream::onTiming(pa_stream* stream, int success, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  s->connection_->loopLock().assertHeld();
  // Marked fresh even on failure, so reads are not held forever. The readable size is then fed to
  // onRead, unless it is -1.
  if (s->timingUpdate_) pa_operation_unref(s->timingUpdate_);
  s->timingUpdate_ = nullptr;
  s->timing_ = Timing::fresh;
  if (!success) s->noteFailure(lastError(stream), "gave no timing");
  if (success && s->options_.sinkLatency) s->learnSinkLatency(stream);
  const std::size_t readable = pa_stream_readable_size(stream);
  if (readable != std::size_t(-1)) onRead(stream, readable, self);
}

void RecordStream::onState(pa_stream* stream, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  s->connection_->loopLock().assertHeld();
  const pa_stream_state_t state = pa_stream_get_state(stream);
  // On ready, the granted buffer is noted and a ready event posted. On failed or terminated, any
  // drain waiter is released and a failed event is posted, with failure_ set only for a real
  // failure.
  if (state == PA_STREAM_READY) {
    s->noteBufferAttr(stream);
    s->post([gate = s->gate_] { gate->onEvent(StreamEvent::ready); });
  }
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    if (state == PA_STREAM_FAILED) {
      s->failure_ = lastError(stream);
      s->noteFailure(s->failure_, "failed");
    }
    s->endDrain();
    s->post([gate = s->gate_] { gate->onEvent(StreamEvent::failed); });
  }
}

void RecordStream::onMoved(pa_stream* stream, void* self) {
  auto* s = static_cast<RecordStream*>(self);
  s->connection_->loopLock().assertHeld();
  // What waits in the stream came from the source it left: its owner gets
  // it before the move (an owner that stops on a move would lose it).
  if (!s->options_.discard && s->timing_ != Timing::asked) s->handOver(stream);
  s->post([gate = s->gate_] { gate->onEvent(StreamEvent::moved); });
}

}  // namespace platform::linux_os::pulse
