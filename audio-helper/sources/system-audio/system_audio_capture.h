// The system-audio source of the capture command: records what the machine
// plays, every process but a chosen set (and their descendants), through a
// process tap wrapped in a private aggregate device. Each I/O cycle's buffer
// is copied on the sample queue and handed to the output queue, where it is
// converted to 2 channels at the target rate and placed on the system
// track's timeline by its host time (or its arrival time) minus `t0`.
//
// A one-second watchdog rebuilds the whole stack off the control queue when
// no buffer has come for 5 s: at most one rebuild every 15 s and 10 in a row
// without audio between them. Rebuilds are fenced by a generation number: a
// result that is no longer wanted is torn down in the background, and a
// rebuild whose platform calls have not returned after 30 s is abandoned so
// that the watchdog can try again; what it built goes once its calls return.
// Only one abandoned rebuild may be outstanding: while it is still stuck, a
// later rebuild that hangs too is waited for, not abandoned, so a Core Audio
// that never answers holds at most two rebuilds' objects and threads. The
// track is reported lost while a rebuild runs and recovered when one
// succeeds.
//
// The excluded family follows the process list: while running, a listener
// on the system object's process-object list lists the excluded processes
// and their descendants again when it changes (a child that connects to the
// sound system later, the clients that come back after its restart) and
// sets the tap's description when they differ from what it leaves out. A
// rebuilt stack lists them again once it runs. When the audio service
// restarts (the system object's notice), every object of the stack is gone:
// the stack is rebuilt at once, outside the watchdog's spacing and count.
//
// The copies wait in an inbox for the output queue; one output job takes
// every copy that came before it runs, so a device that delivers several
// cycles in one wake wakes the output queue once.
//
// Every stack's I/O block carries its own format, converter and generation;
// it reads no field of the object. Only buffers of the stack the object
// currently wants reach the writer, and none after `stop` has returned.
//
// Threading: all state lives on `controlQueue_` ("audio-helper.system.control"):
// the body of `start`, `stop` and `deviceName`, the watchdog and both halves
// of a rebuild's bookkeeping. The I/O block runs on `sampleQueue_`
// ("audio-helper.system.samples"); conversion and writing on the shared
// output queue; the inbox between them has a leaf lock of its own; a
// rebuild's platform calls and stale teardowns on the global user-initiated
// queue. `start`, `stop` and `deviceName` may be called from any queue but
// the control queue; `stop` also not from the output queue. Blocks hold the
// object weakly; one-shot hops hold it strongly.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "audio-helper/audio/device-watch/device_watch.h"
#include "audio-helper/audio/pipeline/resampler.h"
#include "audio-helper/audio/pipeline/track_writer.h"
#include "audio-helper/output/emitter.h"
#include "audio-helper/platform/audio_format.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/inbox.h"
#include "audio-helper/platform/pcm_buffer.h"
#include "audio-helper/sources/system-audio/capture_error.h"
#include "audio-helper/sources/system-audio/tap_stack.h"

class SystemAudioCapture : public std::enable_shared_from_this<SystemAudioCapture> {
 public:
  // System audio cannot be recorded: `code` is one of the three
  // unavailability codes, `message` a human-readable line.
  struct Unavailable {
    std::string code;
    std::string message;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  struct Started {
    friend bool operator==(const Started&, const Started&) = default;
  };
  using StartOutcome = std::variant<Started, Unavailable>;
  using Resources = tap_stack::Resources;

  // Every aggregate device the helper creates has a UID beginning with this.
  static constexpr const char* aggregateUIDPrefix = "app.ostrel.audio-helper.system-audio.";

  static constexpr std::chrono::nanoseconds stallTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::nanoseconds restartMinInterval = std::chrono::seconds(15);
  static constexpr int restartMaxCount = 10;
  // A rebuild without a result after this long is given up.
  static constexpr std::chrono::nanoseconds restartAbandonAfter = std::chrono::seconds(30);

  // Stores the values and creates the two own queues; nothing touches the
  // platform yet. `deviceWatch` may be null (no output summary in the
  // format line).
  SystemAudioCapture(std::shared_ptr<TrackWriter> writer, std::shared_ptr<Emitter> emitter,
                     std::shared_ptr<DeviceWatch> deviceWatch, double targetRate, std::uint64_t t0,
                     std::set<pid_t> excludedPIDs, std::string tapName,
                     dispatch::QueuePtr outputQueue);
  ~SystemAudioCapture();

  // Returns at once. The completion runs on the control queue, once per
  // start, unless the capture is already running (then it is never called).
  void start(std::function<void(StartOutcome)> completion);
  // Synchronous: returns once the stack is torn down and no buffer of it can
  // reach the writer any more. Does nothing unless running. No event.
  void stop();
  // The tap's name while running, else the empty string.
  std::string deviceName();

 private:
  struct Feed;
  // One built stack with the format and converter its I/O block uses.
  struct Stack {
    Resources resources;
    std::shared_ptr<const Feed> feed;
    // The process objects its tap leaves out.
    std::vector<platform::AudioObjectID> excluded;
  };
  using RebuildResult = std::variant<Stack, CaptureError>;

  // ---- building (any queue) ------------------------------------------------
  // Builds a stack whose buffers count for generation `generation`; not
  // started. Writes the format line.
  Stack buildStack(std::int64_t generation);
  std::vector<platform::AudioObjectID> excludedProcessObjects();
  platform::AudioDeviceIOBlock ioBlock(std::shared_ptr<const Feed> feed);
  std::string formatLine(const platform::AudioStreamBasicDescription& format) const;

  // ---- the buffer path ---------------------------------------------------------
  // On the sample queue: copy and post; reads only `feed`.
  void handleInput(const std::shared_ptr<const Feed>& feed, const platform::AudioBufferList* input,
                   const platform::AudioTimeStamp* time);
  // A copied buffer on its way to the output queue.
  struct Copy {
    std::shared_ptr<const Feed> feed;
    platform::AudioPCMBufferPtr buffer;
    std::int64_t positionNs = 0;
  };
  // Any queue: queues a copy, posting the output job that takes the inbox
  // when it was empty.
  void deliverToOutput(Copy copy);
  // On the output queue: converts and writes every copy in the inbox whose
  // stack is still wanted.
  void writeInbox();
  // On the output queue, at the stop: what the converter of the last stack
  // written still holds back, written where it belongs.
  void writeConverterTail();
  // On the control queue: takes in when the current stack's last buffer with
  // data came (its I/O block records that in its feed), if one has come.
  void takeInBuffers();

  // ---- the control queue ---------------------------------------------------------
  void startOnQueue(const std::function<void(StartOutcome)>& completion);
  void becomeLive(Stack stack);
  // Listens to the system object's process list and service restarts while
  // running.
  void listen();
  void stopListening();
  void heard(std::uint32_t count, const platform::AudioObjectPropertyAddress* addresses);
  // Lists the excluded family again and sets the tap's description when it
  // changed.
  void relistExcluded();
  void serviceRestarted();
  void stopOnQueue();
  void startWatchdog();
  void stopWatchdog();
  void tick();
  // Gives up a rebuild that has run too long, unless an abandoned one is
  // still stuck; true when it did.
  bool abandonStaleRestart(std::uint64_t now);
  // A rebuild job of `expected` has come back from its platform calls.
  void noteRebuildEnded(std::int64_t expected);
  // Reports the track lost and starts a rebuild.
  void beginRestart(const std::string& reason);
  // Starts a rebuild of a new generation that replaces the current stack.
  void launchRebuild();
  void finishRestart(RebuildResult result, std::int64_t expected);
  // Whether a rebuild of `expected` may still start its device.
  bool rebuildStillWanted(std::int64_t expected);

  // ---- off the control queue ---------------------------------------------------------
  static void rebuild(const std::weak_ptr<SystemAudioCapture>& weak, Resources old,
                      std::int64_t expected);
  static void tearDownInBackground(Resources stack, bool started);

  const std::shared_ptr<TrackWriter> writer_;
  const std::shared_ptr<Emitter> emitter_;
  const std::shared_ptr<DeviceWatch> deviceWatch_;
  const double targetRate_;
  const std::uint64_t t0_;
  const std::set<pid_t> excludedPIDs_;
  const std::string tapName_;
  const dispatch::QueuePtr controlQueue_;
  const dispatch::QueuePtr sampleQueue_;
  const dispatch::QueuePtr outputQueue_;

  // Control queue only.
  std::optional<Stack> stack_;
  bool running_ = false;
  bool restartInProgress_ = false;
  std::int64_t generation_ = 0;
  std::optional<std::uint64_t> lastBufferAt_;
  std::optional<std::uint64_t> startedAt_;
  int restartCount_ = 0;
  std::optional<std::uint64_t> lastRestartAt_;
  // The generation of the abandoned rebuild whose job has not ended yet.
  std::optional<std::int64_t> abandonedRebuild_;
  std::shared_ptr<dispatch::TimerSource> watchdog_;
  // The one listener block, registered for both addresses while running.
  platform::AudioObjectPropertyListenerBlock listener_;
  // The audio service restarted while a rebuild was under way: a rebuild
  // that fails then starts again at once.
  bool restartWanted_ = false;

  // The generation whose buffers may reach the writer (-1: none). Written on
  // the control queue, read by the output jobs.
  std::atomic<std::int64_t> feedGeneration_{-1};

  // Copies for the output queue; an output job is posted while it is not
  // empty.
  dispatch::Inbox<Copy> inbox_;
  // Output queue only: the copies being written (kept for its capacity),
  // and the feed of the last one written, whose converter the stop drains.
  std::vector<Copy> writing_;
  std::shared_ptr<const Feed> lastFeed_;
};
