/*
 * Keeps the server tables on the mirror's serial queue and republishes a derived `World` under the
 * leaf lock after each event once the server is fully read. `start` feeds the tables from a live
 * connection and opens record streams through it; `replaying` has no connection, takes events from
 * `feed` and uses the given opener. Each publish swaps the world, wakes the waiters on
 * `connected_`, then runs the observers outside the lock.
 */
#include "audio-helper/platform/linux/pulse/mirror.h"

#include "audio-helper/platform/dispatch/queue_check.h"

namespace platform::linux_os::pulse {

Mirror::Mirror()
    : queue_(dispatch::makeSerialQueue("pulse.mirror", dispatch::Qos::userInitiated)),
      world_(std::make_shared<const World>()) {}

Mirror::~Mirror() = default;

std::shared_ptr<Mirror> Mirror::start(Connection::Note note) {
  std::shared_ptr<Mirror> mirror(new Mirror());
  std::weak_ptr<Mirror> weak = mirror;
  mirror->connection_ = Connection::open(
      mirror->queue_,
      [weak](const ServerEvent& event) {
        // Through a weak pointer, so the connection never keeps the mirror alive and an event
        // after the last owner let go is dropped.
        if (auto self = weak.lock()) self->handle(event);
      },
      std::move(note));
  if (!mirror->connection_) return nullptr;
  // The opener holds its own shared pointer to the connection, so every stream opened through it
  // has a live connection behind it.
  mirror->opener_ = [connection = mirror->connection_](
                        RecordOptions options, dispatch::QueuePtr queue,
                        Stream::ChunkHandler onChunk, Stream::EventHandler onEvent) {
    return std::shared_ptr<Stream>(RecordStream::open(
        connection, std::move(options), std::move(queue), std::move(onChunk), std::move(onEvent)));
  };
  return mirror;
}

std::shared_ptr<Mirror> Mirror::replaying(StreamOpener opener) {
  std::shared_ptr<Mirror> mirror(new Mirror());
  mirror->opener_ = std::move(opener);
  return mirror;
}

void Mirror::feed(ServerEvent event) {
  queue_->async([self = shared_from_this(), event = std::move(event)] { self->handle(event); });
}

std::shared_ptr<Stream> Mirror::openStream(RecordOptions options, dispatch::QueuePtr queue,
                                           Stream::ChunkHandler onChunk,
                                           Stream::EventHandler onEvent) {
  return opener_(std::move(options), std::move(queue), std::move(onChunk), std::move(onEvent));
}

std::shared_ptr<const World> Mirror::world() const {
  dispatch::MutexLock guard(lock_);
  return world_;
}

bool Mirror::waitForFirstAnswer(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  dispatch::MutexLock guard(lock_);
  // Spurious wakes just re-check; the loop ends on the first publish or at the deadline, whichever
  // comes first.
  while (!answered_ && guard.waitUntil(connected_, deadline) != std::cv_status::timeout) {
  }
  // Returns whether it connected, so a refusal ends the wait at once with false rather than after
  // the whole timeout.
  return world_->connected;
}

bool Mirror::waitUntilConnected(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  dispatch::MutexLock guard(lock_);
  while (!world_->connected && guard.waitUntil(connected_, deadline) != std::cv_status::timeout) {
  }
  return world_->connected;
}

int Mirror::addObserver(Observer observer) {
  dispatch::MutexLock guard(lock_);
  observers_[nextToken_] = std::make_shared<Watcher>(queue_, std::move(observer));
  // Tokens start at 1 and only grow, so a removed token is not handed out again.
  return nextToken_++;
}

void Mirror::removeObserver(int token) {
  std::shared_ptr<Watcher> removed;
  {
    dispatch::MutexLock guard(lock_);
    if (auto it = observers_.find(token); it != observers_.end()) {
      removed = std::move(it->second);
      observers_.erase(it);
    }
  }
  // A publication under way may still be running the observer: let it finish.
  if (removed) removed->gate.close();
}

AudioObjectID Mirror::freshID() {
  dispatch::MutexLock guard(lock_);
  return ids_.fresh();
}

void Mirror::handle(const ServerEvent& event) {
  ASSERT_ON_QUEUE(queue_);
  tables_.apply(event);
  // A half-read server is not published; a lost one is, at once.
  if (tables_.synced || std::holds_alternative<Lost>(event)) publish();
}

void Mirror::publish() {
  ASSERT_ON_QUEUE(queue_);
  std::shared_ptr<const World> before;
  std::shared_ptr<const World> after;
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    dispatch::MutexLock guard(lock_);
    // Derived under the lock because `ids_` is guarded by it and may be drawn from other threads.
    after = std::make_shared<const World>(deriveWorld(tables_, ids_));
    before = std::exchange(world_, after);
    // Set on every publish, a lost one included, which is how a refused first attempt ends
    // `waitForFirstAnswer`.
    answered_ = true;
    for (const auto& [token, watcher] : observers_) watchers.push_back(watcher);
  }
  connected_.notify_all();
  // The copied shared pointers keep each watcher alive even if it is removed while the observers
  // run.
  for (const auto& watcher : watchers)
    watcher->gate.run([&] { watcher->observer(*before, *after); });
}

}  // namespace platform::linux_os::pulse
