#include "audio-helper/output/frame_sink.h"

#include <utility>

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

namespace {

// The 20-byte header: magic, track code, flags (bit 0: inserted silence), two
// zero bytes, ptsNs and nframes, little-endian.
std::array<unsigned char, FrameSink::kHeaderBytes> header(Track track, std::uint64_t ptsNs,
                                                          std::uint32_t nframes, bool silenceFill) {
  std::array<unsigned char, FrameSink::kHeaderBytes> bytes{'O', 'A', 'F', '1'};
  bytes[4] = track::rawValue(track);
  bytes[5] = silenceFill ? 1 : 0;
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<unsigned char>(ptsNs >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<unsigned char>(nframes >> (8 * i));
  return bytes;
}

struct iovec part(const void* data, std::size_t bytes) {
  return iovec{const_cast<void*>(data), data == nullptr ? 0 : bytes};
}

}  // namespace

void FrameBatch::add(Track track, std::uint64_t ptsNs, std::uint32_t nframes, bool silenceFill,
                     const void* payload, std::size_t payloadBytes) {
  headers_.push_back(header(track, ptsNs, nframes, silenceFill));
  // The header's part is pointed at its slot when the batch is written:
  // `headers_` may still move as it grows.
  parts_.push_back(iovec{nullptr, FrameSink::kHeaderBytes});
  parts_.push_back(part(payload, payloadBytes));
}

void FrameBatch::clear() {
  headers_.clear();
  parts_.clear();
}

void FrameBatch::reserve(std::size_t frames) {
  headers_.reserve(frames);
  parts_.reserve(2 * frames);
}

FrameSink::FrameSink(int fd) : writer_(fd) {}

FrameSink::FrameSink(int fd, FDWriter::SystemCalls calls) : writer_(fd, std::move(calls)) {}

bool FrameSink::emit(Track track, std::uint64_t ptsNs, std::uint32_t nframes, bool silenceFill,
                     const void* payload, std::size_t payloadBytes) {
  const auto bytes = header(track, ptsNs, nframes, silenceFill);
  // One gathered write: header and samples reach the pipe together.
  return writer_.write(
      {iovec{const_cast<unsigned char*>(bytes.data()), bytes.size()}, part(payload, payloadBytes)});
}

bool FrameSink::emit(FrameBatch& batch) {
  for (std::size_t i = 0; i < batch.headers_.size(); ++i) {
    batch.parts_[2 * i].iov_base = batch.headers_[i].data();
  }
  const bool written = writer_.writeParts(batch.parts_);
  batch.clear();
  return written;
}
