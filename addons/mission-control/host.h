#pragma once

#include <node_api.h>

#include <chrono>
#include <cstdint>
#include <functional>

// The host's main thread, main queue and timers. Under Node the main thread is
// the JavaScript thread of the main environment and the main queue and timers
// live on its event loop; none of them keeps the loop alive.
namespace host {

// Threading: isMainThread and post may be called from any thread; attach and
// detach only on the main thread.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual bool isMainThread() = 0;
  // Binds the queue to the environment's event loop (idempotent).
  virtual void attach(napi_env env) = 0;
  // Runs the block on the main thread later; dropped once detached.
  virtual void post(std::function<void()> block) = 0;
  virtual void detach() = 0;
};

using TimerId = uint64_t;

// Timers on the main thread's event loop. Threading: main thread only.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual void attach(napi_env env) = 0;
  // One-shot: runs the block once after the delay (like dispatch_after on the
  // main queue); it cannot be cancelled.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> block) = 0;
  // Repeating every interval until invalidated.
  virtual TimerId repeating(std::chrono::milliseconds interval, std::function<void()> block) = 0;
  virtual void invalidate(TimerId timer) = 0;
  // Drops every timer (the environment is going away).
  virtual void detach() = 0;
};

MainQueue& mainQueue();
Timers& timers();

}  // namespace host
