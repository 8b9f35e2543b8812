/*
 * Each `Fake` is a `Stream` that needs no server. `start` posts ready or failed to the owner's
 * queue and, on success, schedules replayed reads on the shared server queue. Each read calls
 * `handOver`, which counts the frames the source has made since opening (scaled by `clockRatio`
 * and rounded down to whole blocks), fills a chunk from the `Signal`, and posts it to the handler
 * or puts it into the inbox. `make` turns a timing file into read offsets after the opening;
 * `opener` builds fakes that share that `Replay` and records them for `opened`. `running_` with
 * `open_` keeps posted jobs and `close` apart.
 */
#include "audio-helper/platform/linux/pulse/testing/fake_streams.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

namespace platform::linux_os::pulse::testing {

class FakeStreams::Fake final : public Stream, public std::enable_shared_from_this<Fake> {
 public:
  Fake(std::shared_ptr<const Replay> replay, RecordOptions options, dispatch::QueuePtr queue,
       ChunkHandler onChunk)
      : replay_(std::move(replay)),
        options_(std::move(options)),
        queue_(std::move(queue)),
        onChunk_(std::move(onChunk)),
        openedNs_(dispatch::now()) {}

  // A non-empty refusal posts `failed` and schedules no reads; `failure_` is set before anything
  // is posted.
  void start(EventHandler onEvent, std::string refusal) {
    failure_ = std::move(refusal);
    const StreamEvent event = failure_.empty() ? StreamEvent::ready : StreamEvent::failed;
    post([onEvent = std::move(onEvent), event] { onEvent(event); });
    if (failure_.empty()) scheduleRead(0);
  }

  void close() override {
    // On the owner's queue the lock is skipped, since a handler run by `post` already holds
    // `running_` there. Elsewhere, taking the lock waits out a running handler, so none runs after
    // `close` returns.
    std::unique_lock<std::mutex> guard(running_, std::defer_lock);
    if (!queue_->isCurrent()) guard.lock();
    open_ = false;
  }
  void requestDrain() override {
    // Without a requested drain, `awaitDrain` returns true at once.
    drained_ = std::make_shared<dispatch::Semaphore>();
    // The strong `self` lets the drain finish even if the owner lets go of the stream meanwhile.
    replay_->server->async([self = shared_from_this(), drained = drained_] {
      self->handOver(true);
      drained->signal();
    });
  }
  bool awaitDrain(dispatch::Time deadline) override {
    return !drained_ || drained_->wait(deadline);
  }
  std::string deviceName() override { return options_.device; }
  std::string failure() override { return failure_; }

  const RecordOptions& options() const { return options_; }
  bool isOpen() {
    std::lock_guard<std::mutex> guard(running_);
    return open_;
  }
  std::uint64_t framesHandedOver() const { return sent_.load(); }

 private:
  // The next replayed read, `read` counted from the opening over every round.
  void scheduleRead(std::size_t read) {
    const auto& offsets = replay_->readOffsetsNs;
    // With 3 offsets and round length R, read 4 falls at opening + R + `offsets[1]`.
    const std::uint64_t at = openedNs_ + std::uint64_t(read / offsets.size()) * replay_->roundNs +
                             offsets[read % offsets.size()];
    const std::uint64_t now = dispatch::now();
    // An instant already past runs at once, with zero delay.
    replay_->server->asyncAfter(dispatch::Duration(at > now ? at - now : 0),
                                [weak = weak_from_this(), read] {
                                  auto self = weak.lock();
                                  if (!self || !self->isOpen()) return;
                                  self->handOver(false);
                                  self->scheduleRead(read + 1);
                                });
  }
  // On the fakes' queue: all made up to now. A read after the first waits,
  // as the server's stream does, until the frames the options gather have
  // come; a drain (`all`) does not.
  void handOver(bool all) {
    // A discarding stream hands nothing over, and `sent_` stays 0.
    if (options_.discard) return;
    const std::uint64_t now = dispatch::now();
    const double rate = options_.rate * replay_->clockRatio;
    const std::uint64_t block = replay_->blockFrames;
    // At 48000 Hz with `clockRatio` 1, 10.5 ms after opening gives 504 frames; with 480-frame
    // blocks it gives 480.
    const auto made = std::uint64_t(double(now - openedNs_) * rate / 1e9) / block * block;
    const std::uint64_t sent = sent_.load();
    if (made <= sent) return;
    // The first read delivers whatever is made; later reads wait until `deliverFrames` have
    // gathered; a drain takes everything.
    if (!all && sent > 0 && made - sent < options_.deliverFrames) return;
    Chunk chunk;
    chunk.frames = std::uint32_t(made - sent);
    chunk.readNs = now;
    if (options_.sinkLatency) chunk.sinkLatencyNs = replay_->sinkLatencyNs;
    chunk.samples.reserve(std::size_t(chunk.frames) * options_.channels);
    for (std::uint64_t k = sent; k < made; ++k) {
      const float value =
          replay_->signal(options_, k, openedNs_ + std::uint64_t(double(k) * 1e9 / rate));
      // Every channel of a frame holds the same value.
      chunk.samples.insert(chunk.samples.end(), options_.channels, value);
    }
    // Atomic because `opened` reads it from another thread.
    sent_ = made;
    if (options_.inbox)
      (void)options_.inbox->put(KeyedChunk{options_.inboxKey, std::move(chunk)});
    else
      post([this, chunk = std::move(chunk)]() mutable { onChunk_(std::move(chunk)); });
  }
  void post(std::function<void()> job) {
    // The job runs only while the stream is open, under `running_`, so it cannot overlap `close`.
    queue_->async([self = shared_from_this(), job = std::move(job)] {
      std::lock_guard<std::mutex> guard(self->running_);
      if (self->open_) job();
    });
  }

  std::shared_ptr<const Replay> replay_;
  RecordOptions options_;
  dispatch::QueuePtr queue_;
  ChunkHandler onChunk_;
  std::uint64_t openedNs_;
  std::atomic<std::uint64_t> sent_{0};
  std::mutex running_;
  bool open_ = true;                              // under running_
  std::shared_ptr<dispatch::Semaphore> drained_;  // the owner's thread
  std::string failure_;                           // set before the stream is shared
};

std::shared_ptr<FakeStreams> FakeStreams::make(const std::string& timingFile, Signal signal,
                                               std::uint64_t sinkLatencyNs, double clockRatio) {
  auto replay = std::make_shared<Replay>();
  replay->server = dispatch::makeSerialQueue("pulse.fake-server");
  replay->signal = std::move(signal);
  replay->sinkLatencyNs = sinkLatencyNs;
  replay->clockRatio = clockRatio;
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/audio-helper/platform/linux/pulse/testdata/" +
                   timingFile);
  std::optional<std::uint64_t> first;
  std::uint64_t lastRead = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::uint64_t frames = 0, rawNs = 0, readNs = 0;
    fields >> frames >> rawNs >> readNs;
    // Lines with no read instant, or an earlier one than the line before, are skipped.
    if (!readNs || readNs < lastRead) continue;
    // The first read comes a piece after the opening.
    if (!first) first = readNs - std::min<std::uint64_t>(readNs, frames * 1'000'000'000u / 48000);
    replay->readOffsetsNs.push_back(readNs - *first);
    lastRead = readNs;
  }
  // A file with no usable lines gives one read 100 ms after the opening in each round.
  if (replay->readOffsetsNs.empty()) replay->readOffsetsNs.push_back(100'000'000);
  // One nanosecond past the last offset, so the next round's first read comes after this round's
  // last.
  replay->roundNs = replay->readOffsetsNs.back() + 1;
  std::shared_ptr<FakeStreams> fakes(new FakeStreams());
  fakes->replay_ = std::move(replay);
  return fakes;
}

StreamOpener FakeStreams::opener() {
  // Once the `FakeStreams` is gone, opening yields `nullptr`.
  return [weak = weak_from_this()](RecordOptions options, dispatch::QueuePtr queue,
                                   Stream::ChunkHandler onChunk,
                                   Stream::EventHandler onEvent) -> std::shared_ptr<Stream> {
    auto self = weak.lock();
    if (!self) return nullptr;
    auto fake = std::make_shared<Fake>(self->replay_, std::move(options), std::move(queue),
                                       std::move(onChunk));
    std::string refusal;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      self->fakes_.push_back(fake);
      // The refusal is read under the same lock that records the fake, so a stream is either
      // refused or not as a whole.
      refusal = self->refusal_;
    }
    fake->start(std::move(onEvent), std::move(refusal));
    return fake;
  };
}

void FakeStreams::makeInBlocks(std::uint32_t frames) {
  // The shared `Replay` is const, so a changed copy replaces it; streams already opened keep the
  // old copy.
  auto replay = std::make_shared<Replay>(*replay_);
  // Zero is taken as 1.
  replay->blockFrames = std::max<std::uint32_t>(frames, 1);
  replay_ = std::move(replay);
}

void FakeStreams::refuse(std::string reason) {
  std::lock_guard<std::mutex> guard(lock_);
  refusal_ = std::move(reason);
}

std::vector<FakeStreams::Opened> FakeStreams::opened() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Opened> list;
  for (const auto& fake : fakes_)
    list.push_back(Opened{fake->options(), !fake->isOpen(), fake->framesHandedOver()});
  return list;
}

}  // namespace platform::linux_os::pulse::testing
