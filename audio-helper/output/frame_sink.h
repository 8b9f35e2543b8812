// The two tracks of a capture and the binary frame pipe they share.
//
// Frame: a 20-byte little-endian header ("OAF1", track code, flags with bit 0
// = inserted silence, two zero bytes, ptsNs u64, nframes u32) followed by
// nframes x channels float32 samples, interleaved.
//
// Threading: `emit` may be called from any thread; callers that need whole
// frames in order call it from one serial queue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "audio-helper/output/fd_writer.h"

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

class FrameSink {
 public:
  static constexpr std::size_t kHeaderBytes = kFrameHeaderBytes;

  // Standard output. Tests may pass another descriptor, and watch or script
  // the writer's system calls.
  explicit FrameSink(int fd = 1);
  FrameSink(int fd, FDWriter::SystemCalls calls);

  // Writes the header, then the payload; true when both were written whole.
  [[nodiscard]] bool emit(Track track, std::uint64_t ptsNs, std::uint32_t nframes, bool silenceFill,
                          const void* payload, std::size_t payloadBytes);

  // Writes every frame of the batch, in order, as one critical section on
  // the pipe, then empties the batch. True when all were written whole.
  [[nodiscard]] bool emit(FrameBatch& batch);

  bool isBroken() const { return writer_.broken(); }
  FDWriter& writer() { return writer_; }

 private:
  FDWriter writer_;
};
