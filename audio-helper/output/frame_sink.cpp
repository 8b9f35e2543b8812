#include "audio-helper/output/frame_sink.h"

#include <algorithm>
#include <cmath>
#include <string>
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

std::size_t FrameSink::spoolBytesFor(double rateHz, std::int64_t frameSamples,
                                     std::chrono::seconds seconds) {
  // Both tracks: a header each, one channel and two channels of samples.
  const double framesPerSecond =
      rateHz / static_cast<double>(std::max<std::int64_t>(frameSamples, 1));
  const double bytesPerSecond =
      framesPerSecond * static_cast<double>(2 * kHeaderBytes + 3 * frameSamples * sizeof(float));
  return static_cast<std::size_t>(std::ceil(bytesPerSecond * static_cast<double>(seconds.count())));
}

FrameSink::FrameSink(int fd) : direct_(fd) {}

FrameSink::FrameSink(int fd, FDWriter::SystemCalls calls) : direct_(fd, std::move(calls)) {}

FrameSink::FrameSink(int fd, Spool spool, FDWriter::SystemCalls calls)
    : direct_(fd),
      spool_(std::make_unique<DrainingWriter>(
          fd, DrainingWriter::Settings{spool.boundBytes, spool.followReader, kFollowBytes},
          std::move(calls))),
      onDropped_(std::move(spool.onDropped)) {}

bool FrameSink::emit(Track track, std::uint64_t ptsNs, std::uint32_t nframes, bool silenceFill,
                     const void* payload, std::size_t payloadBytes) {
  auto bytes = header(track, ptsNs, nframes, silenceFill);
  const struct iovec parts[] = {iovec{bytes.data(), bytes.size()}, part(payload, payloadBytes)};
  if (spool_) return queueFrame(parts[0], parts[1], track, ptsNs);
  // One gathered write: header and samples reach the pipe together.
  return direct_.write({parts[0], parts[1]});
}

bool FrameSink::emit(FrameBatch& batch) {
  for (std::size_t i = 0; i < batch.headers_.size(); ++i) {
    batch.parts_[2 * i].iov_base = batch.headers_[i].data();
  }
  bool written = true;
  if (spool_) {
    for (std::size_t i = 0; i < batch.headers_.size(); ++i) {
      const auto& bytes = batch.headers_[i];
      std::uint64_t ptsNs = 0;
      for (int b = 0; b < 8; ++b) ptsNs |= std::uint64_t{bytes[8 + b]} << (8 * b);
      const Track track = bytes[4] == track::rawValue(Track::mic) ? Track::mic : Track::system;
      written = queueFrame(batch.parts_[2 * i], batch.parts_[2 * i + 1], track, ptsNs) && written;
    }
  } else {
    written = direct_.writeParts(batch.parts_);
  }
  batch.clear();
  return written;
}

bool FrameSink::queueFrame(const struct iovec& header, const struct iovec& payload, Track track,
                           std::uint64_t ptsNs) {
  std::string bytes;
  bytes.reserve(header.iov_len + payload.iov_len);
  bytes.append(static_cast<const char*>(header.iov_base), header.iov_len);
  if (payload.iov_len > 0)
    bytes.append(static_cast<const char*>(payload.iov_base), payload.iov_len);
  // Once frames are being dropped, they are until an eighth of the spool is
  // free again: an episode ends once, not frame by frame as the reader
  // frees room.
  const std::size_t bound = spool_->boundBytes();
  const std::size_t limit = dropping() ? bound - bound / 8 : bound;
  if (!spool_->offer(std::move(bytes), {track::rawValue(track), ptsNs}, limit)) {
    noteDropped(track, ptsNs);
    return false;
  }
  if (const auto ended = endEpisode(track); ended && onDropped_) onDropped_(*ended);
  return true;
}

void FrameSink::noteDropped(Track track, std::uint64_t ptsNs) {
  dispatch::MutexLock guard(episodesLock_);
  auto& episode = episodes_[track::rawValue(track)];
  if (!episode) episode = DroppedFrames{track, 0, ptsNs, ptsNs};
  episode->frames += 1;
  episode->lastPtsNs = ptsNs;
}

bool FrameSink::dropping() {
  dispatch::MutexLock guard(episodesLock_);
  return episodes_[0] || episodes_[1];
}

std::optional<DroppedFrames> FrameSink::endEpisode(Track track) {
  dispatch::MutexLock guard(episodesLock_);
  return std::exchange(episodes_[track::rawValue(track)], std::nullopt);
}

std::vector<DroppedFrames> FrameSink::finish(std::chrono::nanoseconds patience) {
  if (!spool_) return {};
  const std::vector<DrainingWriter::Label> unwritten = spool_->drain(patience);
  // A reader that went away gets nothing more, and is told nothing either.
  if (spool_->writer().broken()) return {};
  // What the spool still held comes before the open episode's drops: the
  // two make one run per track.
  std::array<std::optional<DroppedFrames>, 2> lost;
  for (const DrainingWriter::Label& label : unwritten) {
    auto& run = lost[label.kind];
    if (!run) run = DroppedFrames{*track::fromRaw(label.kind), 0, label.stamp, label.stamp};
    run->frames += 1;
    run->lastPtsNs = label.stamp;
  }
  std::vector<DroppedFrames> report;
  for (Track track : track::allCases) {
    auto& run = lost[track::rawValue(track)];
    if (const auto open = endEpisode(track)) {
      if (!run) run = DroppedFrames{track, 0, open->firstPtsNs, open->lastPtsNs};
      run->frames += open->frames;
      run->lastPtsNs = open->lastPtsNs;
    }
    if (run) report.push_back(*run);
  }
  return report;
}
