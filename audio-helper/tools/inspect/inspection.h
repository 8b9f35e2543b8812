// One run of the inspector: a frame stream is checked and, frame by frame,
// turned into one WAV file per track (aligned at the run's origin, gaps
// written as silence) and the level timeline; at the end come the SVG and
// the printed summary.
//
// Threading: one thread.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "audio-helper/tools/inspect/event_log.h"
#include "audio-helper/tools/inspect/frame_stream.h"
#include "audio-helper/tools/inspect/timeline_svg.h"
#include "audio-helper/tools/inspect/wav_file.h"

namespace inspect {

class Inspection {
 public:
  // Files go to `outDir` (mic.wav, system.wav, timeline.svg).
  Inspection(double rate, std::string outDir);

  void feed(std::span<const unsigned char> bytes) { check_.feed(bytes); }
  // Ends the stream, closes the WAV files and writes the SVG; false when a
  // file could not be written.
  bool finish(const EventLog& events);

  const StreamReport& report() const { return check_.report(); }
  // The frames keep the format and the events file holds only events.
  bool keepsFormat(const EventLog& events) const {
    return report().keepsFormat() && events.faults.empty();
  }
  void printSummary(std::ostream& out, const EventLog& events) const;

 private:
  void frame(const FrameHeader& header, std::span<const float> samples);

  double rate_;
  std::string outDir_;
  TimelineRecorder timeline_;
  std::map<Track, std::unique_ptr<WavFile>> wavs_;
  std::map<Track, std::uint64_t> writtenFrames_;  // sample frames per WAV so far
  bool filesOk_ = true;
  StreamCheck check_;
};

}  // namespace inspect
