// Record streams without a server, for the engine's and the process tap's
// logic in virtual time. Each stream stands for a source that has made its
// audio continuously since the stream opened (frame k came into being k
// frames after the opening, at its rate), and it hands that audio over at the read
// instants of a real stream, replayed from a file `pulse-record-timing`
// wrote (`testdata/`), from its opening on and round again when the file
// ends. What a frame holds is the test's `Signal` at the frame's time.
// Reads gather `RecordOptions::deliverFrames` as the real stream does. A
// drain hands over everything made up to the drain at once, as the server
// does when asked. A monitor that asks for the sink's latency is told
// `sinkLatencyNs`.
//
// Threading: streams open and close from any thread; the replay runs on the
// fakes' own serial queue ("pulse.fake-server", the stand-in for the
// library's main loop) and, like the real streams, only posts to the
// owner's queue or puts into its inbox. After `close` returns no handler of
// the stream runs (unless `close` is called from one). The records of what
// was opened are guarded by a leaf lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-helper/platform/linux/pulse/record_stream.h"

namespace platform::linux_os::pulse::testing {

class FakeStreams : public std::enable_shared_from_this<FakeStreams> {
 public:
  // The sample every channel of a stream holds in its frame `frame`, made
  // at host time `ns`.
  using Signal =
      std::function<float(const RecordOptions& options, std::uint64_t frame, std::uint64_t ns)>;

  // `timingFile` names a file in `testdata/`; its read instants are replayed.
  // The sources make `clockRatio` times the frames their rate says per
  // second of host time (a graph that runs slow or fast).
  static std::shared_ptr<FakeStreams> make(const std::string& timingFile, Signal signal,
                                           std::uint64_t sinkLatencyNs = 0, double clockRatio = 1);

  StreamOpener opener();
  // The sources make their audio in blocks of `frames` (a virtual device
  // that renders a block at a time, as a null sink does for the remap
  // source on its monitor): a read or a drain gets only whole blocks. Call
  // before any stream opens.
  void makeInBlocks(std::uint32_t frames);
  // Streams opened from now on fail at once with the server's `reason`.
  void refuse(std::string reason);

  struct Opened {
    RecordOptions options;
    bool closed = false;
    std::uint64_t framesHandedOver = 0;
  };
  std::vector<Opened> opened() const;

 private:
  class Fake;
  // What every fake shares: the fakes' queue, the replayed reads and the
  // signal (read-only once made).
  struct Replay {
    dispatch::QueuePtr server;
    std::vector<std::uint64_t> readOffsetsNs;  // after the opening, one round
    std::uint64_t roundNs = 0;
    Signal signal;
    std::uint64_t sinkLatencyNs = 0;
    double clockRatio = 1;
    std::uint32_t blockFrames = 1;
  };
  FakeStreams() = default;

  std::shared_ptr<const Replay> replay_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Fake>> fakes_;  // under lock_
  std::string refusal_;                       // under lock_
};

}  // namespace platform::linux_os::pulse::testing
