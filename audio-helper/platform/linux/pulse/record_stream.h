// One record stream of the sound server, as the engine and the process tap
// use it: 32-bit float samples, interleaved, delivered as chunks on a queue
// with the time they were read (and, when asked for, the host time of their
// first frame as the server's timing gives it: CLOCK_MONOTONIC at the read
// minus the stream's latency).
//
// Opened on the default source without a device name, it follows the default
// input. Opened as the monitor of one sink input (on the monitor of that
// input's sink), it never moves: without PA_STREAM_DONT_MOVE the server
// moves an orphaned monitor stream to the default source.
//
// Threading: the library's callbacks run on the connection's main-loop
// thread under its lock (the capability the stream's shared fields are
// guarded by); they copy the samples and post to the queue (or put them
// into the inbox). `open`, `drain` and `close` from any thread but the main
// loop's.
// After `close` returns, no handler of this stream runs any more (unless
// `close` is called from such a handler).
#pragma once

#include <pulse/stream.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/inbox.h"
#include "audio-helper/platform/linux/pulse/connection.h"

namespace platform::linux_os::pulse {

struct Chunk {
  std::vector<float> samples;  // interleaved
  std::uint32_t frames = 0;
  // The first frame's host time by the stream's latency, when asked for
  // (`RecordOptions::rawTimes`) and known.
  std::optional<std::uint64_t> rawHostNs;
  std::uint64_t readNs = 0;  // CLOCK_MONOTONIC when it was read
  // For a sink's monitor, when asked for (`RecordOptions::sinkLatency`) and
  // known: how long after its read the chunk's last frame is heard (the
  // sink's latency at the read).
  std::optional<std::uint64_t> sinkLatencyNs;
};

// The latest host time at which the chunk's first frame can have come into
// being: its read time less its length at `rate` (a chunk holds everything
// the stream had, and its last frame existed before it was read). It errs
// only late, by the delivery's delay, so the earliest of these stamps trace
// the stream's clock; the raw times from the latency do not (the latency is
// interpolated between timing updates and strays by tens of milliseconds
// for seconds when the source renders in large blocks). For a sink's
// monitor it is when the sink rendered the audio, ahead of its playing by
// the sink's latency.
std::uint64_t latestStartNs(const Chunk& chunk, double rate);

// A chunk waiting, with the key of the stream that read it, for an owner
// that takes the chunks of several streams at once on its own schedule: a
// stream that delivers into a `ChunkInbox` wakes no queue per chunk (the
// inbox's "post now" answer is not needed). `put` runs on the main-loop
// thread.
struct KeyedChunk {
  std::uint64_t stream = 0;
  Chunk chunk;
};
using ChunkInbox = dispatch::Inbox<KeyedChunk>;

struct RecordOptions {
  std::string device;                      // empty: the default source, followed
  std::optional<std::uint32_t> sinkInput;  // record only this sink input
  std::uint32_t channels = 2;
  std::uint32_t rate = 48000;
  std::string name = "record";
  // The frames the server hands over at a time (0: 10 ms); it is also the
  // latency asked of the source. Fewer, larger pieces wake the main loop
  // less often.
  std::uint32_t fragmentFrames = 0;
  // Pieces wait on the main loop until this many frames have come, and go
  // to the queue together (0: each piece at once): one wakeup of the queue
  // for several pieces. The stream's first audio goes at once, so that its
  // owner hears of it as soon as the server sends it, and what waits when
  // the stream is moved goes before the move is told.
  std::uint32_t deliverFrames = 0;
  // The stream only holds its device to the stream's latency: it stays
  // corked, no audio flows (any that comes is dropped on the main loop) and
  // no chunk reaches the queue.
  bool discard = false;
  // Chunks carry `rawHostNs`; the server's timing is kept up to date for it.
  bool rawTimes = false;
  // Chunks of a sink's monitor carry `sinkLatencyNs`: once a second, right
  // after a piece is read, the server is asked for the sink's latency (one
  // request and reply), and every piece after it carries that latency as
  // it stood at the read (pieces come when the sink renders, so that is
  // the same for each until the sink's latency changes).
  bool sinkLatency = false;
  // When set, chunks go into this inbox under `inboxKey` instead of to the
  // chunk handler (which is then never called).
  std::shared_ptr<ChunkInbox> inbox;
  std::uint64_t inboxKey = 0;
};

enum class StreamEvent { ready, failed, moved };

// A record stream as the engine and the process tap see it: the seam under
// them, so that their logic runs on replayed timing in virtual time
// (testing/fake_streams.h) as well as on the server.
class Stream {
 public:
  using ChunkHandler = std::function<void(Chunk)>;
  using EventHandler = std::function<void(StreamEvent)>;

  virtual ~Stream() = default;
  // After it returns no handler of the stream runs any more (unless it is
  // called from such a handler).
  virtual void close() = 0;
  // Asks the server for everything it has for the stream up to now and
  // hands it over, with what waits in the stream, to the inbox or the
  // queue. `awaitDrain` returns once that is done, the stream is gone or
  // `deadline` passed. Several streams drain side by side: ask each, then
  // wait for each.
  virtual void requestDrain() = 0;
  virtual bool awaitDrain(dispatch::Time deadline) = 0;
  // The name of the source the stream records now (empty while unknown).
  virtual std::string deviceName() = 0;
  // Why the server failed the stream, in its words (empty while it has
  // not).
  virtual std::string failure() = 0;
};

// Opens a stream whose chunks go to `onChunk` on `queue` (or to the
// options' inbox) and whose events go to `onEvent` on `queue`. Null when it
// cannot be opened.
using StreamOpener = std::function<std::shared_ptr<Stream>(
    RecordOptions options, dispatch::QueuePtr queue, Stream::ChunkHandler onChunk,
    Stream::EventHandler onEvent)>;

class RecordStream final : public Stream, public std::enable_shared_from_this<RecordStream> {
 public:
  // Null when the connection is down or the server refuses the stream.
  static std::shared_ptr<RecordStream> open(std::shared_ptr<Connection> connection,
                                            RecordOptions options, dispatch::QueuePtr queue,
                                            ChunkHandler onChunk, EventHandler onEvent);
  ~RecordStream() override;
  void close() override;

  // The source is told to hand its audio over in short pieces, and a round
  // trip later all it sent has come.
  void requestDrain() override;
  bool awaitDrain(dispatch::Time deadline) override;

  std::string deviceName() override;
  std::string failure() override;

 private:
  struct Gate;
  RecordStream(std::shared_ptr<Connection> connection, RecordOptions options,
               dispatch::QueuePtr queue);
  bool connect(pa_context* context) REQUIRES(connection_->loopLock());
  static void onRead(pa_stream* stream, std::size_t bytes, void* self);
  static void onState(pa_stream* stream, void* self);
  static void onMoved(pa_stream* stream, void* self);
  static void onTiming(pa_stream* stream, int success, void* self);
  static void onShortPieces(pa_stream* stream, int success, void* self);
  static void onDrained(pa_stream* stream, int success, void* self);
  static void onSinkLatency(pa_stream* stream, int success, void* self);
  static void onBufferAttr(pa_stream* stream, void* self);
  // The buffer sizes the server granted, against those asked, and its
  // reasons for a failure, as diagnostic lines (rate-limited per stream
  // name).
  void noteBufferAttr(pa_stream* stream) REQUIRES(connection_->loopLock());
  void noteFailure(const std::string& reason, const std::string& what);
  void learnSinkLatency(pa_stream* stream) REQUIRES(connection_->loopLock());
  void endDrain() REQUIRES(connection_->loopLock());
  // Takes all the stream holds as one chunk to the inbox or the queue.
  void handOver(pa_stream* stream) REQUIRES(connection_->loopLock());
  void post(std::function<void()> job);  // main-loop thread

  const std::shared_ptr<Connection> connection_;
  RecordOptions options_;
  dispatch::QueuePtr queue_;
  std::shared_ptr<Gate> gate_;
  pa_stream* stream_ GUARDED_BY(connection_->loopLock()) = nullptr;
  // A read after the first waits for this much.
  std::size_t minimumBytes_ GUARDED_BY(connection_->loopLock()) = 0;
  bool delivered_ GUARDED_BY(connection_->loopLock()) = false;
  // The library's latency runs from its first timing snapshot, taken when
  // the stream is made, as if audio had come ever since; a source that
  // sends its first audio later (a sink that had rendered far ahead
  // before we came) would have its audio stamped that much too early until
  // the next snapshot, a second or so on. The first audio waits in the
  // stream for a snapshot taken after it came (only where raw times are
  // wanted).
  enum class Timing { stale, asked, fresh };
  Timing timing_ GUARDED_BY(connection_->loopLock()) = Timing::stale;
  pa_operation* timingUpdate_ GUARDED_BY(connection_->loopLock()) = nullptr;
  // A drain under way: its operation with the server, and what its waiter
  // waits on (signalled once: done, closed or failed).
  pa_operation* drainOp_ GUARDED_BY(connection_->loopLock()) = nullptr;
  std::shared_ptr<dispatch::Semaphore> drained_ GUARDED_BY(connection_->loopLock());
  // The sink's latency at a read, asked for once a second.
  pa_operation* latencyOp_ GUARDED_BY(connection_->loopLock()) = nullptr;
  // The read it was asked after.
  std::uint64_t latencyAskedNs_ GUARDED_BY(connection_->loopLock()) = 0;
  std::optional<std::uint64_t> sinkLatencyNs_ GUARDED_BY(connection_->loopLock());
  std::string failure_ GUARDED_BY(connection_->loopLock());
  // The piece size last asked of the server, in bytes.
  std::uint32_t askedFragment_ GUARDED_BY(connection_->loopLock()) = 0;
};

}  // namespace platform::linux_os::pulse
