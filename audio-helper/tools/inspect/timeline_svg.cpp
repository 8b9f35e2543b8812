/*
 * TimelineRecorder gathers, per track, sums of squared samples and sample counts in
 * tenth-of-a-second buckets, plus the stretches covered by silence-fill frames; writeTimelineSvg
 * draws from these. The time scale spans the latest of one second, the recorded end and the last
 * event. Each track in track::allCases gets a lane of levels and shaded silence; then come the
 * time ticks, a two-line note, and a dashed mark with a label for each event other than heartbeat
 * and levels.
 */
#include "audio-helper/tools/inspect/timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace inspect {

void TimelineRecorder::frame(const FrameHeader& header, std::span<const float> samples) {
  Lane& lane = lanes_[header.track];
  const double from = static_cast<double>(header.ptsNs) / 1e9;
  const double to = from + header.nframes / rate_;
  endSeconds_ = std::max(endSeconds_, to);
  // The whole frame counts in the bucket of its start: a frame from 0.095 s to 0.105 s adds all
  // its samples to bucket 0. Both vectors grow together, so they keep one length.
  const auto bucket = static_cast<std::size_t>(from / kBucketSeconds);
  if (lane.sumSquares.size() <= bucket) {
    lane.sumSquares.resize(bucket + 1, 0.0);
    lane.counts.resize(bucket + 1, 0);
  }
  // Stereo frames add both values of each sample frame, so counts holds values, not sample frames.
  for (float s : samples) lane.sumSquares[bucket] += static_cast<double>(s) * s;
  lane.counts[bucket] += static_cast<std::int64_t>(samples.size());
  if (!header.silenceFill) return;
  // A stretch that starts within 1 µs of the previous one's end extends it, so back-to-back fill
  // frames whose float times do not meet exactly become one shaded rect.
  if (!lane.silence.empty() && lane.silence.back().second >= from - 1e-6) {
    lane.silence.back().second = to;
  } else {
    lane.silence.emplace_back(from, to);
  }
}

namespace {

// The plotting width is 1200 - 70 - 20 = 1110 units.
constexpr double kWidth = 1200, kLeft = 70, kRight = 20, kLaneHeight = 120, kTop = 30;
// Event labels go in rows of this height, at most this many, below the lanes.
constexpr double kRowHeight = 14;
constexpr int kMostRows = 9;

bool isMarked(const TimedEvent& e) {
  const std::string name = e.event.value("ev", "?");
  return name != "heartbeat" && name != "levels";  // every second: too many to mark
}

// Rows the labels of `events` take: one per marked event, up to `kMostRows`.
int labelRows(const std::vector<TimedEvent>& events) {
  const auto marked = std::count_if(events.begin(), events.end(), isMarked);
  return static_cast<int>(std::min<std::ptrdiff_t>(marked, kMostRows));
}

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Scale {
  double seconds;
  // Maps 0 s to x = 70 and the full span to 1180; with a 10 s span, 5 s lands at 625.
  double x(double t) const { return kLeft + (kWidth - kLeft - kRight) * t / seconds; }
};

// The level in dBFS mapped to the lane's height: -60 dB at the bottom, 0 at the top.
double levelY(double rms, double top) {
  const double db = rms > 0 ? std::max(-60.0, 20 * std::log10(rms)) : -60.0;
  // An RMS of 0.5 is about -6.02 dB, a tenth of the way down a 120-unit lane; zero, or anything
  // under -60 dB, lies on the lane's bottom.
  return top + kLaneHeight * (-db / 60.0);
}

void lane(std::ostream& out, Track track, const TimelineRecorder::Lane& lane, const Scale& scale,
          double top) {
  out << "<text x='5' y='" << top + kLaneHeight / 2 << "' font-size='14'>" << track::name(track)
      << "</text>\n";
  out << "<rect x='" << kLeft << "' y='" << top << "' width='" << kWidth - kLeft - kRight
      << "' height='" << kLaneHeight << "' fill='none' stroke='#999'/>\n";
  for (const auto& [from, to] : lane.silence) {
    out << "<rect class='silence' x='" << scale.x(from) << "' y='" << top << "' width='"
        << std::max(0.5, scale.x(to) - scale.x(from)) << "' height='" << kLaneHeight
        << "' fill='#f4b183' fill-opacity='0.5'/>\n";
  }
  out << "<polyline fill='none' stroke='#2f5597' stroke-width='1' points='";
  for (std::size_t i = 0; i < lane.counts.size(); ++i) {
    // Empty buckets are skipped, so the line runs straight across a gap; each point sits at its
    // bucket's middle, (i + 0.5) * 0.1 s.
    if (lane.counts[i] == 0) continue;
    const double rms = std::sqrt(lane.sumSquares[i] / static_cast<double>(lane.counts[i]));
    out << scale.x((static_cast<double>(i) + 0.5) * TimelineRecorder::kBucketSeconds) << ','
        << levelY(rms, top) << ' ';
  }
  out << "'/>\n";
}

// A dashed mark per event across the lanes and its label below them; a
// label in the right half ends at its mark, so that it stays in the picture.
void eventMarks(std::ostream& out, const std::vector<TimedEvent>& events, const Scale& scale,
                double top, double bottom) {
  int row = 0;
  for (const auto& e : events) {
    if (!isMarked(e)) continue;
    std::string label = e.event.value("ev", "?");
    if (e.event.contains("code")) label += " " + e.event["code"].get<std::string>();
    if (e.event.contains("track")) label += " (" + e.event["track"].get<std::string>() + ")";
    const double x = scale.x(e.atSeconds);
    out << "<line class='event' x1='" << x << "' y1='" << kTop << "' x2='" << x << "' y2='"
        << bottom << "' stroke='#c00000' stroke-dasharray='3,3'/>\n";
    // Labels right of x = 600 end 3 units left of their mark.
    const bool rightHalf = x > kWidth / 2;
    out << "<text x='" << (rightHalf ? x - 3 : x + 3) << "' y='"
        << top + kRowHeight * (1 + row % kMostRows) << "' font-size='11'"
        << (rightHalf ? " text-anchor='end'" : "") << ">" << escape(label) << "</text>\n";
    // Rows wrap after nine, so the tenth label shares the first row.
    ++row;
  }
}

}  // namespace

void writeTimelineSvg(std::ostream& out, const TimelineRecorder& timeline,
                      const std::vector<TimedEvent>& events) {
  double seconds = std::max(1.0, timeline.endSeconds());
  for (const auto& e : events) seconds = std::max(seconds, e.atSeconds);
  const Scale scale{seconds};
  // 30 + 2 * 120 + 20 = 290, the bottom of the second lane, is where label rows start; each row
  // adds 14, so one event gives a height of 370 and nine events give 482.
  const double lanesBottom = kTop + kLaneHeight * 2 + 20;
  const double eventsBottom = lanesBottom + kRowHeight * labelRows(events) + 6;
  const double height = eventsBottom + 60;
  out << "<svg xmlns='http://www.w3.org/2000/svg' width='" << kWidth << "' height='" << height
      << "' font-family='sans-serif'>\n<rect width='100%' height='100%' fill='white'/>\n";
  double top = kTop;
  for (Track track : track::allCases) {
    auto found = timeline.lanes().find(track);
    // A track with no frames is drawn from an empty Lane: only its name and its box.
    lane(out, track, found == timeline.lanes().end() ? TimelineRecorder::Lane{} : found->second,
         scale, top);
    top += kLaneHeight + 20;
  }
  // Eleven ticks, one at each tenth of the span, labelled to a tenth of a second.
  for (int s = 0; s <= 10; ++s) {
    const double t = seconds * s / 10;
    out << "<text x='" << scale.x(t) << "' y='" << eventsBottom + 16
        << "' font-size='11' text-anchor='middle'>" << std::round(t * 10) / 10 << " s</text>\n";
  }
  const char* note[] = {
      "Levels and the shaded inserted silence are placed by the frames' own clock.",
      "Events carry no time: each heartbeat sits at its own time, and the events between two "
      "heartbeats are spread evenly between them, in the order written."};
  for (int line = 0; line < 2; ++line) {
    out << "<text x='5' y='" << eventsBottom + 36 + 14 * line << "' font-size='11' fill='#555'>"
        << note[line] << "</text>\n";
  }
  // Marks are drawn last, so their dashed lines lie over the lanes.
  eventMarks(out, events, scale, lanesBottom, eventsBottom);
  out << "</svg>\n";
}

}  // namespace inspect
