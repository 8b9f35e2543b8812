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

#include "audio-helper/output/fd_writer.h"

enum class Track : std::uint8_t { mic = 0, system = 1 };

namespace track {
inline constexpr std::array<Track, 2> allCases{Track::mic, Track::system};
std::optional<Track> fromRaw(std::uint8_t raw);
std::string_view name(Track t);
int channels(Track t);
inline std::uint8_t rawValue(Track t) { return static_cast<std::uint8_t>(t); }
}  // namespace track

class FrameSink {
 public:
  static constexpr std::size_t kHeaderBytes = 20;

  // Standard output. Tests may pass another descriptor.
  explicit FrameSink(int fd = 1);

  // Writes the header, then the payload; true when both were written whole.
  bool emit(Track track, std::uint64_t ptsNs, std::uint32_t nframes, bool silenceFill,
            const void* payload, std::size_t payloadBytes);

  bool isBroken() const { return writer_.broken(); }
  FDWriter& writer() { return writer_; }

 private:
  FDWriter writer_;
};
