/*
 * Runs one inspection. The StreamCheck hands each frame it reads to frame(), which writes the
 * frame into its track's WAV file (opened at that track's first frame) and into the level
 * timeline. finish() ends the stream, closes every WAV and writes timeline.svg. printSummary()
 * then reports from the check's report and the event log.
 */
#include "audio-helper/tools/inspect/inspection.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <utility>

namespace inspect {

Inspection::Inspection(double rate, std::string outDir)
    : rate_(rate),
      outDir_(std::move(outDir)),
      timeline_(rate),
      check_(rate, [this](const FrameHeader& h, std::span<const float> s, std::uint64_t) {
        frame(h, s);
      }) {}

void Inspection::frame(const FrameHeader& header, std::span<const float> samples) {
  auto& wav = wavs_[header.track];
  if (!wav) {
    const std::string path = outDir_ + "/" + std::string(track::name(header.track)) + ".wav";
    wav = std::make_unique<WavFile>(path, static_cast<std::uint32_t>(rate_),
                                    static_cast<std::uint16_t>(track::channels(header.track)));
    filesOk_ = filesOk_ && wav->ok();
  }
  // Sample frames from the origin to this frame; what lies before it and
  // has not been written (the start, a gap) is written as silence.
  const auto at = static_cast<std::uint64_t>(std::llround(header.ptsNs * rate_ / 1e9));
  std::uint64_t& written = writtenFrames_[header.track];
  const std::uint64_t silence = at > written ? at - written : 0;
  // A frame that does not fit is left out of the file and, by this early return, out of the
  // timeline too.
  if (!wav->fits(silence + header.nframes)) {
    // Longer than a WAV file can say: the file ends here.
    filesOk_ = false;
    return;
  }
  wav->writeSilence(silence);
  written = std::max(written, at) + header.nframes;
  wav->write(samples);
  timeline_.frame(header, samples);
}

bool Inspection::finish(const EventLog& events) {
  check_.finish();
  // close() is evaluated before the &&, so each file is closed even after an earlier failure.
  for (auto& [track, wav] : wavs_) filesOk_ = wav->close() && filesOk_;
  std::ofstream svg(outDir_ + "/timeline.svg");
  writeTimelineSvg(svg, timeline_, events.events);
  svg.close();
  return filesOk_ && static_cast<bool>(svg);
}

namespace {

std::string fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string dbfs(double level) {
  // For example, 0.5 gives -6.0 dBFS; zero has no logarithm and prints -inf.
  return level > 0 ? fixed(20 * std::log10(level), 1) + " dBFS" : "-inf dBFS";
}

}  // namespace

void Inspection::printSummary(std::ostream& out, const EventLog& events) const {
  const StreamReport& r = report();
  out << "rate " << rate_ << " Hz, " << r.frameSamples.value_or(0) << " samples per frame\n";
  for (Track track : track::allCases) {
    auto found = r.tracks.find(track);
    if (found == r.tracks.end()) {
      out << track::name(track) << ": no frames\n";
      continue;
    }
    const TrackSummary& s = found->second;
    out << track::name(track) << ": " << s.frames << " frames, "
        << fixed(s.durationSeconds(rate_), 3) << " s, " << s.silenceFrames
        << " flagged-silence frames, " << s.gaps << " gaps (" << fixed(s.gapNs / 1e6, 3) << " ms, "
        << s.shifts << " shifts), " << s.overlaps << " overlaps (" << fixed(s.overlapNs / 1e6, 3)
        << " ms), peak " << dbfs(s.peak) << ", rms " << dbfs(s.rms()) << "\n";
  }
  out << "events: " << events.events.size() << " lines";
  if (!events.faults.empty()) {
    out << ", broken: " << events.faults.size() << " faults; first: " << events.faults.front();
  }
  out << "\n";
  // Faults in the frames are named before faults in the events, and only the first one is shown.
  if (!r.keepsFormat()) {
    out << "format: broken, " << r.faults.size()
        << " faults; first: " << r.faults.front().describe() << "\n";
  } else if (!events.faults.empty()) {
    out << "format: broken, the events: " << events.faults.front() << "\n";
  } else {
    out << "format: ok\n";
  }
}

}  // namespace inspect
