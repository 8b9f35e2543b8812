#include "audio-helper/platform/linux/pulse/process_tap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio-helper/platform/dispatch/queue_check.h"
#include "audio-helper/platform/handler_gate.h"
#include "audio-helper/platform/process_table.h"

namespace platform::linux_os::pulse {

namespace {

constexpr int kMaxAncestorSteps = 64;
// The pieces of a monitor stream: shorter than the mixing margin, so every
// stream's audio for a cycle is there when it is mixed, and as long as the
// pacer's, so that the sink renders in blocks of that size and no stream of
// ours wakes the main loop more often. They go to the inbox and wake no
// queue. Their length is most of the system track's latency (heard to
// handed on: a piece, the margin and half a cycle).
constexpr std::uint32_t kMonitorMs = 50;
static_assert(std::chrono::milliseconds(kMonitorMs) < TapCapture::kMargin);
// A pacer holds its sink to this much ahead of real time (and the sink
// renders in blocks that long).
constexpr std::uint32_t kPacerMs = kMonitorMs;

// True when `pid` or one of its ancestors is in `family`.
bool inFamily(pid_t pid, const std::set<pid_t>& family) {
  bool found = false;
  pid_t current = pid;
  for (int step = 0; !found && current > 1 && step < kMaxAncestorSteps; ++step) {
    found = family.count(current) > 0;
    auto parent = processTable().parentPid(current);
    if (!parent || *parent == current) break;
    current = *parent;
  }
  return found;
}

// Whether the user turned the pacers off (OSTREL_PULSE_PACERS=off): an
// idle sink then keeps the latency it likes (a card's can be seconds, and
// wakes that seldom), and a new player loses up to that much of its start.
bool pacersWanted() {
  const char* setting = std::getenv("OSTREL_PULSE_PACERS");
  return !setting || std::strcmp(setting, "off") != 0;
}

}  // namespace

// Lets cycles reach the block until the capture stops, and lets `stop` wait
// for a block that is running.
struct TapCapture::Gate {
  explicit Gate(dispatch::QueuePtr queue) : handlers(std::move(queue)) {}
  HandlerGate handlers;
  std::shared_ptr<const AudioDeviceIOBlock> block;
};

bool TapCapture::takesIn(const TapSpec& spec, std::optional<pid_t> pid) {
  const bool listed = pid && inFamily(*pid, spec.pids);
  return !pid || listed != spec.exclusive;
}

TapCapture::TapCapture(std::shared_ptr<Mirror> mirror, TapSpec spec, dispatch::QueuePtr ioQueue,
                       std::shared_ptr<const AudioDeviceIOBlock> block)
    : mirror_(std::move(mirror)),
      spec_(std::move(spec)),
      queue_(dispatch::makeSerialQueue("pulse.tap", dispatch::Qos::userInteractive)),
      ioQueue_(std::move(ioQueue)),
      gate_(std::make_shared<Gate>(ioQueue_)),
      pacersWanted_(pacersWanted()),
      mixer_(spec_.format.mSampleRate, spec_.format.mChannelsPerFrame,
             std::uint32_t(spec_.format.mSampleRate * double(kCycle.count()) / 1000)) {
  gate_->block = std::move(block);
}

std::shared_ptr<TapCapture> TapCapture::start(std::shared_ptr<Mirror> mirror, TapSpec spec,
                                              dispatch::QueuePtr ioQueue,
                                              std::shared_ptr<const AudioDeviceIOBlock> block) {
  std::shared_ptr<TapCapture> capture(
      new TapCapture(std::move(mirror), std::move(spec), std::move(ioQueue), std::move(block)));
  std::weak_ptr<TapCapture> weak = capture;
  capture->observer_ = capture->mirror_->addObserver([weak](const World&, const World& after) {
    if (auto self = weak.lock())
      self->queue_->async(
          [self, world = std::make_shared<const World>(after)] { self->follow(*world); });
  });
  capture->queue_->async([capture] {
    capture->firstCycleNs_ = dispatch::now();
    capture->timer_ = dispatch::makeTimerSource(capture->queue_);
    std::weak_ptr<TapCapture> weakSelf = capture;
    capture->timer_->setHandler([weakSelf] {
      if (auto self = weakSelf.lock()) self->tick();
    });
    // The first tick comes when the first cycle is due, the rest every kTick.
    capture->timer_->schedule(dispatch::after(kCycle + kMargin), kTick,
                              std::chrono::milliseconds(5));
    capture->timer_->resume();
    capture->follow(*capture->mirror_->world());
  });
  return capture;
}

void TapCapture::stop() {
  const std::uint64_t stopNs = dispatch::now();
  if (!ioQueue_->isCurrent() && !queue_->isCurrent()) {
    queue_->sync([this, stopNs] { drain(stopNs); });
    // The last cycles reach the block before the gate closes.
    ioQueue_->sync([] {});
  }
  gate_->handlers.close();
  mirror_->removeObserver(observer_);
  queue_->async([self = shared_from_this()] { self->shutDown(); });
}

void TapCapture::shutDown() {
  ASSERT_ON_QUEUE(queue_);
  shutDown_ = true;
  if (timer_) timer_->cancel();
  for (auto& [index, monitor] : monitors_) monitor.stream->close();
  monitors_.clear();
  for (auto& [sink, pacer] : pacers_) pacer->close();
  pacers_.clear();
}

void TapCapture::follow(const World& world) {
  ASSERT_ON_QUEUE(queue_);
  if (!world.connected) {
    lost_ = true;
    shutDown();
  }
  if (lost_) return;
  std::map<std::uint32_t, std::uint32_t> wanted;  // sink input -> sink
  for (const PlayingStream& s : world.playing) {
    auto [it, fresh] = takenIn_.try_emplace(s.index, false);
    if (fresh) it->second = takesIn(spec_, s.pid);
    if (it->second) wanted[s.index] = s.sink;
  }
  // A stream that goes (its player ended or moved) drains first and is
  // closed, so that all the server had for it is in the inbox; that is
  // taken in before the stream is forgotten, and the mixer plays it to its
  // end.
  std::vector<std::uint32_t> gone;
  for (auto& [index, monitor] : monitors_) {
    auto want = wanted.find(index);
    if (want == wanted.end() || want->second != monitor.sink) {
      monitor.stream->requestDrain();
      gone.push_back(index);
    }
  }
  const dispatch::Time deadline = dispatch::after(kDrainTimeout);
  for (std::uint32_t index : gone) {
    (void)monitors_.at(index).stream->awaitDrain(deadline);
    monitors_.at(index).stream->close();
  }
  if (!gone.empty()) takeInbox();
  for (std::uint32_t index : gone) {
    monitors_.erase(index);
    mixer_.end(index);
  }
  for (const auto& [index, sink] : wanted)
    if (!monitors_.count(index))
      if (const DeviceObject* device = world.sink(sink)) open(index, *device);
  pace(world);
}

void TapCapture::list(std::set<pid_t> pids, bool exclusive) {
  queue_->async([self = shared_from_this(), pids = std::move(pids), exclusive]() mutable {
    self->relist(std::move(pids), exclusive);
  });
}

void TapCapture::relist(std::set<pid_t> pids, bool exclusive) {
  ASSERT_ON_QUEUE(queue_);
  spec_.pids = std::move(pids);
  spec_.exclusive = exclusive;
  // A list that crossed a stop opens nothing.
  if (lost_ || shutDown_) return;
  const auto world = mirror_->world();
  takenIn_.clear();
  for (const PlayingStream& s : world->playing) {
    const bool in = takesIn(spec_, s.pid);
    takenIn_[s.index] = in;
    auto monitor = monitors_.find(s.index);
    if (in || monitor == monitors_.end()) continue;
    monitor->second.stream->close();
    monitors_.erase(monitor);
    mixer_.drop(s.index);
  }
  follow(*world);
}

void TapCapture::pace(const World& world) {
  ASSERT_ON_QUEUE(queue_);
  std::set<std::uint32_t> sinks;
  if (pacersWanted_)
    for (const DeviceObject& device : world.devices)
      if (device.facility == Facility::sink && !device.monitorSource.empty())
        sinks.insert(device.index);
  for (auto it = pacers_.begin(); it != pacers_.end();) {
    if (!sinks.count(it->first)) {
      it->second->close();
      it = pacers_.erase(it);
    } else {
      ++it;
    }
  }
  for (std::uint32_t sink : sinks) {
    const DeviceObject* device = world.sink(sink);
    if (pacers_.count(sink) || !device) continue;
    RecordOptions options;
    options.device = device->monitorSource;
    options.channels = spec_.format.mChannelsPerFrame;
    options.rate = std::uint32_t(spec_.format.mSampleRate);
    options.name = "process tap pacer";
    options.discard = true;
    options.fragmentFrames = options.rate / 1000 * kPacerMs;
    if (auto stream = mirror_->openStream(
            options, queue_, [](Chunk) {}, [](StreamEvent) {}))
      pacers_.emplace(sink, std::move(stream));
  }
}

void TapCapture::open(std::uint32_t sinkInput, const DeviceObject& sink) {
  ASSERT_ON_QUEUE(queue_);
  RecordOptions options;
  options.device = sink.monitorSource;
  options.sinkInput = sinkInput;
  options.channels = spec_.format.mChannelsPerFrame;
  options.rate = std::uint32_t(spec_.format.mSampleRate);
  options.name = "process tap";
  options.sinkLatency = true;
  options.fragmentFrames = options.rate / 1000 * kMonitorMs;
  options.inbox = inbox_;
  options.inboxKey = nextKey_++;
  auto stream = mirror_->openStream(
      options, queue_, [](Chunk) {},
      [](StreamEvent) {});  // a moved or vanished input shows in the world
  if (stream)
    monitors_.emplace(sinkInput,
                      Monitor{options.inboxKey, sink.index, std::move(stream),
                              ClockServo(ClockServo::Settings{spec_.format.mSampleRate}), 0});
}

void TapCapture::takeIn(std::uint64_t key, const Chunk& chunk) {
  ASSERT_ON_QUEUE(queue_);
  // A chunk of a stream closed since is dropped.
  auto it = std::find_if(monitors_.begin(), monitors_.end(),
                         [key](const auto& entry) { return entry.second.key == key; });
  if (it == monitors_.end()) return;
  Monitor& m = it->second;
  // The servo follows when the sink rendered the audio; it is heard the
  // sink's latency later.
  if (chunk.sinkLatencyNs) m.sinkLatencyNs = *chunk.sinkLatencyNs;
  const auto stamp = m.servo.place(m.frame, latestStartNs(chunk, spec_.format.mSampleRate));
  m.frame += chunk.frames;
  mixer_.add(it->first, chunk.samples.data(), chunk.frames, stamp.hostNs + m.sinkLatencyNs);
}

void TapCapture::takeInbox() {
  ASSERT_ON_QUEUE(queue_);
  inbox_->takeInto(taken_);
  for (const KeyedChunk& entry : taken_) takeIn(entry.stream, entry.chunk);
  taken_.clear();
}

void TapCapture::drain(std::uint64_t stopNs) {
  ASSERT_ON_QUEUE(queue_);
  if (lost_ || !timer_) return;
  for (auto& [index, monitor] : monitors_) monitor.stream->requestDrain();
  const dispatch::Time deadline = dispatch::after(kDrainTimeout);
  for (auto& [index, monitor] : monitors_) (void)monitor.stream->awaitDrain(deadline);
  takeInbox();
  mixUntil(stopNs);
}

void TapCapture::tick() {
  ASSERT_ON_QUEUE(queue_);
  takeInbox();
  // A cycle is due once it ended a margin ago.
  const std::uint64_t ripeNs =
      std::uint64_t(mixer_.cycleNs()) + std::uint64_t(std::chrono::nanoseconds(kMargin).count());
  const std::uint64_t now = dispatch::now();
  mixUntil(now >= ripeNs ? now - ripeNs + 1 : 0);
}

void TapCapture::mixUntil(std::uint64_t untilNs) {
  ASSERT_ON_QUEUE(queue_);
  std::vector<Cycle> due;
  for (;;) {
    const auto start = firstCycleNs_ + std::uint64_t(double(cycles_) * mixer_.cycleNs());
    if (start >= untilNs) break;
    Cycle cycle{{}, start, cycles_ * mixer_.cycleFrames()};
    mixer_.mix(start, cycle.samples);
    due.push_back(std::move(cycle));
    ++cycles_;
  }
  if (!due.empty()) deliver(std::move(due));
}

void TapCapture::deliver(std::vector<Cycle> cycles) {
  const std::uint32_t channels = spec_.format.mChannelsPerFrame;
  ioQueue_->async([gate = gate_, cycles = std::move(cycles), channels] {
    gate->handlers.run([&] {
      for (const Cycle& cycle : cycles) {
        if (!gate->handlers.isOpen()) return;
        AudioBufferList list;
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = channels;
        list.mBuffers[0].mDataByteSize = std::uint32_t(cycle.samples.size() * sizeof(float));
        list.mBuffers[0].mData = const_cast<float*>(cycle.samples.data());
        AudioTimeStamp input;
        input.mSampleTime = double(cycle.sampleTime);
        input.mHostTime = cycle.hostNs;
        input.mRateScalar = 1;
        input.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
        AudioTimeStamp now = input;
        now.mHostTime = dispatch::now();
        (*gate->block)(&now, &list, &input, nullptr, &now);
      }
    });
  });
}

}  // namespace platform::linux_os::pulse
