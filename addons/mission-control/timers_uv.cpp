// Timers on Node's event loop (libuv), unreferenced so that they never keep
// the host alive. Threading: JavaScript thread of the main environment only.

#include <uv.h>

#include <map>
#include <memory>

#include "addons/mission-control/host.h"

namespace host {
namespace {

class UvTimers final : public Timers {
 public:
  void attach(napi_env env) override {
    if (loop_ != nullptr) return;
    napi_get_uv_event_loop(env, &loop_);
  }

  void after(std::chrono::milliseconds delay, std::function<void()> block) override {
    start(delay, std::chrono::milliseconds(0), std::move(block));
  }

  TimerId repeating(std::chrono::milliseconds interval, std::function<void()> block) override {
    return start(interval, interval, std::move(block));
  }

  void invalidate(TimerId id) override {
    auto found = timers_.find(id);
    if (found == timers_.end()) return;
    close(found->second);
    timers_.erase(found);
  }

  void detach() override {
    for (auto& [id, timer] : timers_) close(timer);
    timers_.clear();
    loop_ = nullptr;
  }

 private:
  struct Timer {
    uv_timer_t handle;
    TimerId id;
    bool repeats;
    std::function<void()> block;
    UvTimers* owner;
  };

  TimerId start(std::chrono::milliseconds delay, std::chrono::milliseconds repeat,
                std::function<void()> block) {
    TimerId id = ++lastId_;
    if (loop_ == nullptr) return id;
    auto* timer = new Timer{{}, id, repeat.count() > 0, std::move(block), this};
    uv_timer_init(loop_, &timer->handle);
    timer->handle.data = timer;
    uv_timer_start(&timer->handle, &UvTimers::fire, static_cast<uint64_t>(delay.count()),
                   static_cast<uint64_t>(repeat.count()));
    uv_unref(reinterpret_cast<uv_handle_t*>(&timer->handle));
    timers_[id] = timer;
    return id;
  }

  static void fire(uv_timer_t* handle) {
    auto* timer = static_cast<Timer*>(handle->data);
    UvTimers* owner = timer->owner;
    TimerId id = timer->id;
    // A one-shot timer is done before its block runs; a repeating one may be
    // invalidated by its own block, so its block is copied first.
    std::function<void()> block = timer->block;
    if (!timer->repeats) owner->invalidate(id);
    block();
  }

  static void close(Timer* timer) {
    uv_timer_stop(&timer->handle);
    uv_close(reinterpret_cast<uv_handle_t*>(&timer->handle),
             [](uv_handle_t* h) { delete static_cast<Timer*>(h->data); });
  }

  uv_loop_t* loop_ = nullptr;
  TimerId lastId_ = 0;
  std::map<TimerId, Timer*> timers_;
};

}  // namespace

Timers& timers() {
  static UvTimers instance;
  return instance;
}

}  // namespace host
