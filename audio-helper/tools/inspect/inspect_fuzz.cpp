// Feeds arbitrary bytes to the inspector's readers, as a frame stream (in
// pieces of the sizes the first byte picks) and as an events file, and
// draws the timeline of what they read: nothing aborts, every position it
// keeps lies within a day, and memory stays bounded by the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>

#include "audio-helper/tools/inspect/event_log.h"
#include "audio-helper/tools/inspect/frame_stream.h"
#include "audio-helper/tools/inspect/timeline_svg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0];
  inspect::TimelineRecorder timeline(48000);
  inspect::StreamCheck check(48000, [&](const inspect::FrameHeader& header,
                                        std::span<const float> samples, std::uint64_t) {
    if (header.ptsNs > inspect::kLongestRunNs) std::abort();
    timeline.frame(header, samples);
  });
  for (std::size_t at = 1; at < size; at += piece) {
    check.feed(std::span<const unsigned char>(data + at, std::min(piece, size - at)));
  }
  check.finish();

  std::istringstream events(std::string(reinterpret_cast<const char*>(data), size));
  const inspect::EventLog log = inspect::readEventLog(events);
  if (log.readyRate &&
      !(*log.readyRate >= inspect::kLowestRate && *log.readyRate <= inspect::kHighestRate)) {
    std::abort();
  }
  std::ostringstream svg;
  inspect::writeTimelineSvg(svg, timeline, log.events);
  return 0;
}
