// The audio of a process tap, running for one started I/O callback of the
// aggregate device built around it: one monitor stream per sink input whose
// process the tap takes in (a process counts as excluded when it or one of
// its ancestors, by the process table, is an excluded one, so children
// started later stay out too), added and dropped as sink inputs come and go
// and re-created when one moves to another sink. The streams hand their
// chunks to an inbox without waking the tap; every `kTick` the tap takes
// them in, stamps each by its stream's own clock servo at the moment its
// audio is heard (rendered, plus the sink's latency as the server reports
// it, followed as it changes), mixes by time the
// cycles that are due and hands them to the I/O block on its queue with
// their host time. A cycle is `kCycle` long (a recorder needs no short
// cycles, and each one costs a wakeup of every queue on the way to the
// track) and lags real time by `kMargin`, so that every stream's audio for
// it has arrived before it is mixed; with nothing playing it is silent.
//
// When the server goes away the capture dies like a lost device: no more
// cycles, `lost()` turns true, and the owner's watchdog builds a new tap.
//
// A stop drains: every monitor stream hands over what the server has for
// it up to the stop, the cycles up to that instant are mixed and reach the
// block, and only then does the capture stop.
//
// Threading: streams, the mixer and the cycle timer live on the capture's
// own serial queue ("pulse.tap"). `start` and `stop` from any thread. After
// `stop` returns the block does not run again (unless `stop` is called from
// the block itself, which skips the drain).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "audio-helper/platform/hal.h"
#include "audio-helper/platform/linux/pulse/clock_servo.h"
#include "audio-helper/platform/linux/pulse/mirror.h"
#include "audio-helper/platform/linux/pulse/record_stream.h"
#include "audio-helper/platform/linux/pulse/tap_mixer.h"

namespace platform::linux_os::pulse {

struct TapSpec {
  std::set<pid_t> pids;   // the processes the description lists
  bool exclusive = true;  // every process but those (else only those)
  AudioStreamBasicDescription format;
};

class TapCapture : public std::enable_shared_from_this<TapCapture> {
 public:
  static constexpr std::chrono::milliseconds kCycle{50};
  // How often the timer takes the inbox in and hands the cycles due on:
  // once per cycle, so a cycle goes on as soon as it is due.
  static constexpr std::chrono::milliseconds kTick = kCycle;
  // A monitor's piece comes when the sink renders it, the sink's latency
  // before it is heard, and the cycles are placed by the heard instant: a
  // cycle's audio is all there one piece after its end less that latency.
  // The pacers hold the sinks to a piece's length, so what the margin
  // covers is the delivery's jitter (and a sink that renders further ahead
  // than its latency says).
  static constexpr std::chrono::milliseconds kMargin{60};
  // How long a stop waits at most for the server's last audio.
  static constexpr std::chrono::milliseconds kDrainTimeout{500};

  static std::shared_ptr<TapCapture> start(std::shared_ptr<Mirror> mirror, TapSpec spec,
                                           dispatch::QueuePtr ioQueue,
                                           std::shared_ptr<const AudioDeviceIOBlock> block);
  void stop();
  bool lost() const { return lost_; }
  // The tap's description lists `pids` from now on: a player it now leaves
  // out is dropped at once with the audio it holds (that audio is not the
  // tap's to mix), one it now takes in is opened.
  void list(std::set<pid_t> pids, bool exclusive);

  // Whether `spec` takes in the audio of process `pid` (unknown: yes).
  static bool takesIn(const TapSpec& spec, std::optional<pid_t> pid);

 private:
  struct Monitor {
    std::uint64_t key = 0;  // its chunks' key in the inbox
    std::uint32_t sink = 0;
    std::shared_ptr<Stream> stream;
    ClockServo servo;
    std::uint64_t frame = 0;
    std::uint64_t sinkLatencyNs = 0;  // the latest the stream told
  };
  struct Gate;
  TapCapture(std::shared_ptr<Mirror> mirror, TapSpec spec, dispatch::QueuePtr ioQueue,
             std::shared_ptr<const AudioDeviceIOBlock> block);

  // On queue_.
  void follow(const World& world);
  void relist(std::set<pid_t> pids, bool exclusive);
  void open(std::uint32_t sinkInput, const DeviceObject& sink);
  // Keeps one pacer on each sink of the world.
  void pace(const World& world);
  // Stamps and mixes in a chunk of the monitor with inbox key `key`.
  void takeIn(std::uint64_t key, const Chunk& chunk);
  void takeInbox();  // every chunk the inbox holds, through takeIn
  void tick();
  // Mixes and hands on the cycles that start before `untilNs`.
  void mixUntil(std::uint64_t untilNs);
  // The last of the audio up to `stopNs`, at a stop.
  void drain(std::uint64_t stopNs);
  struct Cycle {
    std::vector<float> samples;
    std::uint64_t hostNs = 0;
    std::uint64_t sampleTime = 0;
  };
  void deliver(std::vector<Cycle> cycles);
  void shutDown();

  std::shared_ptr<Mirror> mirror_;
  TapSpec spec_;
  dispatch::QueuePtr queue_;
  dispatch::QueuePtr ioQueue_;
  std::shared_ptr<Gate> gate_;
  std::atomic<bool> lost_{false};
  int observer_ = 0;
  // On queue_.
  std::map<std::uint32_t, Monitor> monitors_;  // per sink input
  std::shared_ptr<ChunkInbox> inbox_ = std::make_shared<ChunkInbox>();
  std::vector<KeyedChunk> taken_;  // the chunks one tick takes in (kept for its capacity)
  std::uint64_t nextKey_ = 1;
  // Per sink: a corked record stream on its monitor that asks for a piece's length.
  // Without a reader of the whole monitor a sink renders as far ahead as a
  // new input's buffer allows (up to seconds) the moment the input
  // connects, before its monitor is open, and that audio is lost; the pacer
  // holds every sink to about a piece ahead from the tap's start. Corked, it
  // still holds the sink's latency, and no audio of it wakes the main loop.
  // Each one makes its sink render in blocks of a piece while the tap runs
  // (20 wakeups a second of an idle sink's thread); OSTREL_PULSE_PACERS=off
  // in the helper's environment turns them off. Read at the start.
  std::map<std::uint32_t, std::shared_ptr<Stream>> pacers_;
  const bool pacersWanted_;
  std::map<std::uint32_t, bool> takenIn_;  // per sink input, decided once
  TapMixer mixer_;
  std::shared_ptr<dispatch::TimerSource> timer_;
  std::uint64_t firstCycleNs_ = 0;
  bool shutDown_ = false;
  std::uint64_t cycles_ = 0;
};

}  // namespace platform::linux_os::pulse
