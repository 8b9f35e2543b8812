// A mirror of the sound server kept by the connection's events: the tables
// of what the server said, and the `World` derived from them, republished
// after every event once the server has been read in full (and at once when
// it is lost, as an empty world). Observers hear each new world next to the
// one before it.
//
// Threading: events, the tables and the observers run on the mirror's own
// serial queue ("pulse.mirror"). `world()` and the observer calls may be
// made from any thread; a leaf lock guards the published world and the
// observer list and is never held while an observer runs. `waitUntilConnected`
// must not be called on the mirror's queue.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/handler_gate.h"
#include "audio-helper/platform/linux/pulse/connection.h"
#include "audio-helper/platform/linux/pulse/record_stream.h"
#include "audio-helper/platform/linux/pulse/world.h"

namespace platform::linux_os::pulse {

class Mirror : public std::enable_shared_from_this<Mirror> {
 public:
  using Observer = std::function<void(const World& before, const World& after)>;

  // Connects to the server; the server's reasons and granted buffer sizes
  // go to `note`. Null when the client library cannot run at all.
  static std::shared_ptr<Mirror> start(Connection::Note note = {});
  // A mirror without a server, for tests: it learns what `feed` tells it,
  // and its streams come from `opener`.
  static std::shared_ptr<Mirror> replaying(StreamOpener opener);
  void feed(ServerEvent event);
  ~Mirror();

  std::shared_ptr<const World> world() const;
  // Waits until the server has been read in full or the timeout passes;
  // true when it has.
  bool waitUntilConnected(std::chrono::milliseconds timeout) const;
  // Waits until the first connect attempt has ended, read in full or
  // refused (no server there), or the timeout passes; true when connected.
  bool waitForFirstAnswer(std::chrono::milliseconds timeout) const;

  // The observer runs on the mirror's queue after each new world. After
  // `removeObserver` returns it does not run again (unless it is the caller).
  int addObserver(Observer observer);
  void removeObserver(int token);

  const std::shared_ptr<Connection>& connection() const { return connection_; }
  // A record stream on the server (or the replaying mirror's opener).
  std::shared_ptr<Stream> openStream(RecordOptions options, dispatch::QueuePtr queue,
                                     Stream::ChunkHandler onChunk, Stream::EventHandler onEvent);
  const dispatch::QueuePtr& queue() const { return queue_; }
  // An object ID of ours that no server object will get.
  AudioObjectID freshID();

 private:
  Mirror();
  void handle(const ServerEvent& event);  // on the queue
  void publish();                         // on the queue

  dispatch::QueuePtr queue_;
  std::shared_ptr<Connection> connection_;
  StreamOpener opener_;
  ServerTables tables_;  // on the queue
  mutable dispatch::Mutex lock_;
  mutable std::condition_variable connected_;
  ObjectIDs ids_ GUARDED_BY(lock_);  // fresh IDs come from any thread
  std::shared_ptr<const World> world_ GUARDED_BY(lock_);
  // Each observer runs through a gate, so that removing it can wait for a
  // run under way.
  struct Watcher {
    explicit Watcher(dispatch::QueuePtr queue, Observer observer)
        : gate(std::move(queue)), observer(std::move(observer)) {}
    HandlerGate gate;
    const Observer observer;
  };
  std::map<int, std::shared_ptr<Watcher>> observers_ GUARDED_BY(lock_);
  int nextToken_ GUARDED_BY(lock_) = 1;
  bool answered_ GUARDED_BY(lock_) = false;  // the server was read, or refused
};

}  // namespace platform::linux_os::pulse
