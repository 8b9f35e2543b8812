// Records the timing of a real record stream for the clock servo's tests:
// one line per chunk the server hands out, "<frames> <raw host ns> <read
// ns>", where the raw host time is CLOCK_MONOTONIC at the read minus the
// stream's latency and the read time is CLOCK_MONOTONIC when the chunk was
// read on the main loop. Records SOURCE (default: the default source) of the server in
// PULSE_SERVER, asking for pieces of PIECE_MS (default: 10).
//
//   pulse-record-timing SECONDS [PIECE_MS [SOURCE]] > timing.txt
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "audio-helper/platform/linux/pulse/mirror.h"
#include "audio-helper/platform/linux/pulse/monotonic.h"
#include "audio-helper/platform/linux/pulse/record_stream.h"

using namespace platform::linux_os::pulse;

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  auto mirror = Mirror::start();
  if (!mirror || !mirror->waitUntilConnected(std::chrono::seconds(5))) {
    std::fprintf(stderr, "no sound server\n");
    return 1;
  }
  auto queue = dispatch::makeSerialQueue("timing");
  dispatch::Semaphore done;
  std::uint64_t total = 0;
  const auto limit = std::uint64_t(seconds * 48000);
  RecordOptions options;
  options.rawTimes = true;
  if (argc > 2) options.fragmentFrames = std::uint32_t(std::atoi(argv[2])) * options.rate / 1000;
  if (argc > 3) options.device = argv[3];
  auto stream = RecordStream::open(
      mirror->connection(), options, queue,
      [&](Chunk chunk) {
        if (total >= limit) return;
        std::printf("%u %llu %llu\n", chunk.frames,
                    static_cast<unsigned long long>(chunk.rawHostNs.value_or(0)),
                    static_cast<unsigned long long>(chunk.readNs));
        total += chunk.frames;
        if (total >= limit) done.signal();
      },
      [&](StreamEvent event) {
        if (event != StreamEvent::ready) done.signal();  // moved or failed
      });
  if (!stream) return 1;
  done.wait();
  stream->close();
  return 0;
}
