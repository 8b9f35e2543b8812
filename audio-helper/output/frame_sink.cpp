#include "audio-helper/output/frame_sink.h"

namespace track {

std::optional<Track> fromRaw(std::uint8_t raw) {
  switch (raw) {
    case 0:
      return Track::mic;
    case 1:
      return Track::system;
    default:
      return std::nullopt;
  }
}

std::string_view name(Track t) { return t == Track::mic ? "mic" : "system"; }

int channels(Track t) { return t == Track::mic ? 1 : 2; }

}  // namespace track

FrameSink::FrameSink(int fd) : writer_(fd) {}

bool FrameSink::emit(Track track, std::uint64_t ptsNs, std::uint32_t nframes, bool silenceFill,
                     const void* payload, std::size_t payloadBytes) {
  std::array<unsigned char, kHeaderBytes> header{'O', 'A', 'F', '1'};
  header[4] = track::rawValue(track);
  header[5] = silenceFill ? 1 : 0;
  // Bytes 6 and 7 stay zero.
  for (int i = 0; i < 8; ++i) header[8 + i] = static_cast<unsigned char>(ptsNs >> (8 * i));
  for (int i = 0; i < 4; ++i) header[16 + i] = static_cast<unsigned char>(nframes >> (8 * i));
  // One gathered write: header and samples reach the pipe together.
  return writer_.write({iovec{header.data(), header.size()},
                        iovec{const_cast<void*>(payload), payload == nullptr ? 0 : payloadBytes}});
}
