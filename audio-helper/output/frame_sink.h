// The two tracks of a capture and the binary frame pipe they share.
//
// Frame: a 20-byte little-endian header ("OAF1", track code, flags with bit 0
// = inserted silence, two zero bytes, ptsNs u64, nframes u32) followed by
// nframes x channels float32 samples, interleaved.
//
// A capture's sink is spooled: frames go whole into a bounded spool that a
// thread of its own writes to the pipe (`DrainingWriter`), so no queue of
// the helper ever waits for the reader. When the spool is full the frames
// that do not fit are dropped whole: the newest ones, because the spooled
// frames are already promised to the reader in order (one may be half on
// the pipe), and a drop at the tail keeps the spool a plain queue and each
// episode one gap per track. Each episode is reported once per track.
// Tests may also use a direct sink, which writes on the caller's thread.
//
// Threading: `emit` may be called from any thread; callers that need whole
// frames in order call it from one serial queue. `finish` from any thread,
// once. The drop episodes have a leaf lock; `onDropped` runs without it, on
// the thread that emits.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "audio-helper/output/draining_writer.h"
#include "audio-helper/output/fd_writer.h"
#include "audio-helper/platform/dispatch/mutex.h"

enum class Track : std::uint8_t { mic = 0, system = 1 };

namespace track {
inline constexpr std::array<Track, 2> allCases{Track::mic, Track::system};
std::optional<Track> fromRaw(std::uint8_t raw);
std::string_view name(Track t);
int channels(Track t);
inline std::uint8_t rawValue(Track t) { return static_cast<std::uint8_t>(t); }
}  // namespace track

class FrameSink;

// Every frame starts with a header of this many bytes.
inline constexpr std::size_t kFrameHeaderBytes = 20;

// Frames that are ready together (the frames one batch of samples
// completes), to be written with one gathered write. Payloads are not
// copied: they must stay in place until the batch is emitted. A batch is
// meant to be kept and reused, so that steady state allocates nothing.
//
// Threading: owned and used by one thread (or serial queue) at a time.
class FrameBatch {
 public:
  void add(Track track, std::uint64_t ptsNs, std::uint32_t nframes, bool silenceFill,
           const void* payload, std::size_t payloadBytes);
  void clear();
  void reserve(std::size_t frames);
  bool empty() const { return headers_.empty(); }
  std::size_t size() const { return headers_.size(); }

 private:
  friend class FrameSink;
  using Header = std::array<unsigned char, kFrameHeaderBytes>;
  std::vector<Header> headers_;
  std::vector<struct iovec> parts_;  // header, payload, header, payload, ...
};

// A run of one track's frames that never reached the reader.
struct DroppedFrames {
  Track track = Track::mic;
  std::int64_t frames = 0;
  std::uint64_t firstPtsNs = 0;
  std::uint64_t lastPtsNs = 0;
  bool operator==(const DroppedFrames&) const = default;
};

class FrameSink {
 public:
  static constexpr std::size_t kHeaderBytes = kFrameHeaderBytes;

  // A reader that is followed may be this far behind (see DrainingWriter).
  static constexpr std::size_t kFollowBytes = 1 << 20;
  struct Spool {
    std::size_t boundBytes = 0;
    bool followReader = false;  // see DrainingWriter
    // Called once per track and episode, when the track's next frame fits.
    std::function<void(const DroppedFrames&)> onDropped;
  };
  // The spool's bound: `seconds` of both tracks' frames at `rateHz` with
  // `frameSamples` sample frames per frame.
  static std::size_t spoolBytesFor(double rateHz, std::int64_t frameSamples,
                                   std::chrono::seconds seconds);

  // Direct, on standard output. Tests may pass another descriptor, and watch
  // or script the writer's system calls.
  explicit FrameSink(int fd = 1);
  FrameSink(int fd, FDWriter::SystemCalls calls);
  // Spooled.
  FrameSink(int fd, Spool spool, FDWriter::SystemCalls calls = FDWriter::SystemCalls::real());

  // Writes the header, then the payload; true when both were written whole.
  [[nodiscard]] bool emit(Track track, std::uint64_t ptsNs, std::uint32_t nframes, bool silenceFill,
                          const void* payload, std::size_t payloadBytes);

  // Writes every frame of the batch, in order, as one critical section on
  // the pipe (spooled: queues each frame that fits), then empties the batch.
  // True when all were written (queued) whole.
  [[nodiscard]] bool emit(FrameBatch& batch);

  // Spooled: waits for the spool to reach the pipe, giving up after
  // `patience` without progress, and returns per track what the reader will
  // not get: frames dropped in an episode still open, and frames still
  // spooled. Later frames are dropped unreported. Nothing once the pipe's
  // reader has gone, and nothing for a direct sink.
  std::vector<DroppedFrames> finish(std::chrono::nanoseconds patience);

  // A failed write, or a reader that has gone while nothing was written
  // (both sources quiet).
  bool isBroken() const { return writer().broken() || writer().readerGone(); }
  const FDWriter& writer() const { return spool_ ? spool_->writer() : direct_; }
  const DrainingWriter* spool() const { return spool_.get(); }

 private:
  bool queueFrame(const struct iovec& header, const struct iovec& payload, Track track,
                  std::uint64_t ptsNs);
  void noteDropped(Track track, std::uint64_t ptsNs);
  bool dropping();  // an episode of either track is open
  // The episode of `track` that a frame which fits ends, if any.
  std::optional<DroppedFrames> endEpisode(Track track);

  FDWriter direct_;
  std::unique_ptr<DrainingWriter> spool_;
  std::function<void(const DroppedFrames&)> onDropped_;
  dispatch::Mutex episodesLock_;
  std::array<std::optional<DroppedFrames>, 2> episodes_ GUARDED_BY(episodesLock_);
};
