// ostrel-inspect FRAMES EVENTS [--out DIR] [--rate HZ]
//
// Turns a capture's frame stream (FRAMES, "-" for standard input) and its
// events (EVENTS, JSON lines) into one WAV file per track and an SVG
// timeline in DIR (default: the current directory; made when missing),
// prints a summary per track, and says whether the stream keeps the frame
// format and the events file holds only events. The rate is the "ready"
// event's, else --rate, else 48000.
//
// Exit status: 0 the frames and events keep the format; 1 they do not (the
// first fault is printed, with its byte offset or line number); 2 usage or
// file errors.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "audio-helper/tools/inspect/inspection.h"

namespace {

struct Arguments {
  std::string frames, events, outDir = ".";
  std::optional<double> rate;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments args;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if ((word == "--out" || word == "--rate") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (word == "--out") {
        args.outDir = value;
      } else {
        char* end = nullptr;
        args.rate = std::strtod(value.c_str(), &end);
        const bool whole = !value.empty() && *end == '\0';
        if (!whole ||
            !(*args.rate >= inspect::kLowestRate && *args.rate <= inspect::kHighestRate)) {
          return std::nullopt;
        }
      }
    } else {
      positional.push_back(word);
    }
  }
  if (positional.size() != 2) return std::nullopt;
  args.frames = positional[0];
  args.events = positional[1];
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::cerr << "usage: ostrel-inspect FRAMES EVENTS [--out DIR] [--rate HZ]\n";
    return 2;
  }
  std::error_code error;
  for (const std::string& path : {args->frames, args->events}) {
    if (std::filesystem::is_directory(path, error)) {
      std::cerr << "ostrel-inspect: " << path << " is a folder\n";
      return 2;
    }
  }
  std::filesystem::create_directories(args->outDir, error);
  if (!std::filesystem::is_directory(args->outDir, error)) {
    std::cerr << "ostrel-inspect: cannot make the folder " << args->outDir << "\n";
    return 2;
  }
  std::ifstream eventsFile(args->events);
  std::FILE* frames = args->frames == "-" ? stdin : std::fopen(args->frames.c_str(), "rb");
  if (!eventsFile || frames == nullptr) {
    std::cerr << "ostrel-inspect: cannot open " << (frames ? args->events : args->frames) << "\n";
    return 2;
  }
  const inspect::EventLog events = inspect::readEventLog(eventsFile);
  const double rate = events.readyRate.value_or(args->rate.value_or(48000));
  inspect::Inspection inspection(rate, args->outDir);
  std::vector<unsigned char> chunk(1 << 20);
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), frames)) > 0) {
    inspection.feed(std::span<const unsigned char>(chunk.data(), n));
  }
  const bool filesOk = inspection.finish(events);
  inspection.printSummary(std::cout, events);
  if (!filesOk) {
    std::cerr << "ostrel-inspect: could not write the files in " << args->outDir
              << " (or a track is longer than a WAV file holds)\n";
  }
  return !inspection.keepsFormat(events) ? 1 : !filesOk ? 2 : 0;
}
