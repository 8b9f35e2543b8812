// The main queue on Node: blocks posted from any thread wait in a list and run
// on the JavaScript thread when the loop's async handle fires.
//
// Threading: post and isMainThread from any thread (the list has a leaf lock);
// attach and detach on the JavaScript thread of the main environment.

#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

#include <mutex>
#include <vector>

#include "addons/mission-control/host.h"

namespace host {
namespace {

class UvMainQueue final : public MainQueue {
 public:
  // The process's first thread is Node's main JavaScript thread; workers and
  // the WindowServer's threads are not.
  bool isMainThread() override { return syscall(SYS_gettid) == getpid(); }

  void attach(napi_env env) override {
    if (handle_ != nullptr) return;
    uv_loop_t* loop = nullptr;
    if (napi_get_uv_event_loop(env, &loop) != napi_ok || loop == nullptr) return;
    auto* handle = new uv_async_t;
    handle->data = this;
    uv_async_init(loop, handle, [](uv_async_t* h) { static_cast<UvMainQueue*>(h->data)->drain(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(handle));
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = handle;
  }

  void post(std::function<void()> block) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle_ == nullptr) return;
    pending_.push_back(std::move(block));
    uv_async_send(handle_);
  }

  void detach() override {
    uv_async_t* handle;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handle = handle_;
      handle_ = nullptr;
      pending_.clear();
    }
    if (handle != nullptr) {
      uv_close(reinterpret_cast<uv_handle_t*>(handle),
               [](uv_handle_t* h) { delete reinterpret_cast<uv_async_t*>(h); });
    }
  }

 private:
  void drain() {
    std::vector<std::function<void()>> blocks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocks.swap(pending_);
    }
    for (auto& block : blocks) block();
  }

  std::mutex mutex_;
  uv_async_t* handle_ = nullptr;  // guarded by mutex_ for post; set on the main thread
  std::vector<std::function<void()>> pending_;
};

}  // namespace

MainQueue& mainQueue() {
  static UvMainQueue* instance = new UvMainQueue;  // outlives every WindowServer thread
  return *instance;
}

}  // namespace host
