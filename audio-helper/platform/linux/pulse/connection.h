// The helper's one connection to the sound server (PulseAudio, or
// PipeWire's pulse server), on the client library's threaded main loop.
//
// It keeps a subscription to sinks, sources, clients, sink inputs, source
// outputs and the server, reads every list once after each connect (then
// `Synced`), and reads each object again when the server says it appeared
// or changed. What it learns reaches the event handler as plain records
// (server_records.h), in the server's order, on the queue given at `open`.
// When the server goes away the handler gets `Lost`, and the connection
// tries again every `kRetryInterval` until the server is back. An attempt
// that has not read the server in full within `kConnectTimeout` (a server
// that accepted the socket and then hung or died unseen) is abandoned the
// same way: its context is let go, so the library neither waits on it
// forever nor keeps polling a dead socket, and the next attempt follows.
//
// Threading: the library's callbacks run on the main-loop thread under its
// lock (`loopLock`, the capability its fields are guarded by); they only
// copy data and post to the queue, and never block. The event handler runs
// on the queue. `loopLock` may be taken from any thread but the main-loop
// thread, for a few statements that do not block. The destructor stops the
// main loop; no callback runs after it returns.
#pragma once

#include <pulse/context.h>
#include <pulse/thread-mainloop.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/linux/pulse/main_loop_lock.h"
#include "audio-helper/platform/linux/pulse/server_records.h"

namespace platform::linux_os::pulse {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using EventHandler = std::function<void(const ServerEvent&)>;
  // A line for the helper's diagnostics (the server's reasons, the buffer
  // sizes it granted), with the key its lines are rate-limited under.
  using Note = std::function<void(const std::string& key, const std::string& line)>;
  static constexpr std::chrono::milliseconds kRetryInterval{500};
  static constexpr std::chrono::milliseconds kConnectTimeout{3000};

  // Starts the main loop and the first connect attempt (the server named by
  // PULSE_SERVER, else the default one). Null when the main loop cannot run.
  static std::shared_ptr<Connection> open(dispatch::QueuePtr queue, EventHandler handler,
                                          Note note = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The main-loop lock: held, the library's state may be read and changed.
  MainLoopLock& loopLock() RETURN_CAPABILITY(lock_) { return lock_; }
  // The present context (null while disconnected).
  pa_context* context() REQUIRES(lock_) { return context_; }
  // Hands a line to the note on the queue; from any thread, the main loop's
  // included (the note may block).
  void note(std::string key, std::string line);

  const dispatch::QueuePtr& queue() const { return queue_; }

 private:
  struct Private;
  Connection(dispatch::QueuePtr queue, EventHandler handler, Note note);

  // Main-loop thread, lock held.
  static void onState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type,
                             std::uint32_t index, void* self);
  void requestLists() REQUIRES(lock_);
  void listDone() REQUIRES(lock_);  // one list has been read to its end
  void request(Facility facility, std::uint32_t index) REQUIRES(lock_);
  void post(ServerEvent event);

  // Lets go of the present context, its callbacks first.
  void dropContext() REQUIRES(lock_);

  // On the queue (the first attempt: on the caller of `open`).
  void connect();
  // Ends attempt `attempt` if it is still the present one (with
  // `onlyIfStalled`, only if it has not read the server in full yet): lets
  // go of its context, tells the handler why and schedules the next.
  void endAttempt(std::uint64_t attempt, bool onlyIfStalled, std::string reason);
  void scheduleRetry();

  dispatch::QueuePtr queue_;
  EventHandler handler_;
  const Note note_;
  pa_threaded_mainloop* const loop_;  // null when the main loop cannot run
  MainLoopLock lock_{loop_};
  pa_context* context_ GUARDED_BY(lock_) = nullptr;
  int pendingLists_ GUARDED_BY(lock_) = 0;
  std::uint64_t attempt_ GUARDED_BY(lock_) = 0;  // the present connect attempt
  bool synced_ GUARDED_BY(lock_) = false;        // it has read every list
  bool heard_ GUARDED_BY(lock_) = false;         // an attempt read the server since the last end
  bool closing_ GUARDED_BY(lock_) = false;
  bool retrying_ = false;  // on the queue
};

}  // namespace platform::linux_os::pulse
