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
  const auto bucket = static_cast<std::size_t>(from / kBucketSeconds);
  if (lane.sumSquares.size() <= bucket) {
    lane.sumSquares.resize(bucket + 1, 0.0);
    lane.counts.resize(bucket + 1, 0);
  }
  for (float s : samples) lane.sumSquares[bucket] += static_cast<double>(s) * s;
  lane.counts[bucket] += static_cast<std::int64_t>(samples.size());
  if (!header.silenceFill) return;
  if (!lane.silence.empty() && lane.silence.back().second >= from - 1e-6) {
    lane.silence.back().second = to;
  } else {
    lane.silence.emplace_back(from, to);
  }
}

namespace {

constexpr double kWidth = 1200, kLeft = 70, kRight = 20, kLaneHeight = 120, kTop = 30;
constexpr double kEventsHeight = 150;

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
  double x(double t) const { return kLeft + (kWidth - kLeft - kRight) * t / seconds; }
};

// The level in dBFS mapped to the lane's height: -60 dB at the bottom, 0 at the top.
double levelY(double rms, double top) {
  const double db = rms > 0 ? std::max(-60.0, 20 * std::log10(rms)) : -60.0;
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
    if (lane.counts[i] == 0) continue;
    const double rms = std::sqrt(lane.sumSquares[i] / static_cast<double>(lane.counts[i]));
    out << scale.x((static_cast<double>(i) + 0.5) * TimelineRecorder::kBucketSeconds) << ','
        << levelY(rms, top) << ' ';
  }
  out << "'/>\n";
}

void eventMarks(std::ostream& out, const std::vector<TimedEvent>& events, const Scale& scale,
                double top, double bottom) {
  int row = 0;
  for (const auto& e : events) {
    const std::string name = e.event.value("ev", "?");
    if (name == "heartbeat" || name == "levels") continue;  // every second: too many to mark
    std::string label = name;
    if (e.event.contains("code")) label += " " + e.event["code"].get<std::string>();
    if (e.event.contains("track")) label += " (" + e.event["track"].get<std::string>() + ")";
    const double x = scale.x(e.atSeconds);
    out << "<line class='event' x1='" << x << "' y1='" << kTop << "' x2='" << x << "' y2='"
        << bottom << "' stroke='#c00000' stroke-dasharray='3,3'/>\n";
    out << "<text x='" << x + 3 << "' y='" << top + 14 + 14 * (row % 9) << "' font-size='11'>"
        << escape(label) << "</text>\n";
    ++row;
  }
}

}  // namespace

void writeTimelineSvg(std::ostream& out, const TimelineRecorder& timeline,
                      const std::vector<TimedEvent>& events) {
  double seconds = std::max(1.0, timeline.endSeconds());
  for (const auto& e : events) seconds = std::max(seconds, e.atSeconds);
  const Scale scale{seconds};
  const double lanesBottom = kTop + kLaneHeight * 2 + 20;
  const double height = lanesBottom + kEventsHeight + 30;
  out << "<svg xmlns='http://www.w3.org/2000/svg' width='" << kWidth << "' height='" << height
      << "' font-family='sans-serif'>\n<rect width='100%' height='100%' fill='white'/>\n";
  double top = kTop;
  for (Track track : track::allCases) {
    auto found = timeline.lanes().find(track);
    lane(out, track, found == timeline.lanes().end() ? TimelineRecorder::Lane{} : found->second,
         scale, top);
    top += kLaneHeight + 20;
  }
  for (int s = 0; s <= 10; ++s) {
    const double t = seconds * s / 10;
    out << "<text x='" << scale.x(t) << "' y='" << lanesBottom + kEventsHeight + 20
        << "' font-size='11' text-anchor='middle'>" << std::round(t * 10) / 10 << " s</text>\n";
  }
  eventMarks(out, events, scale, lanesBottom, lanesBottom + kEventsHeight);
  out << "</svg>\n";
}

}  // namespace inspect
