#include "audio-helper/platform/process_exit.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <utility>

#include "audio-helper/platform/dispatch/dispatch.h"

namespace platform {
namespace {

// Leaked on purpose: parked threads wait on the latch until the process
// ends, so it must outlive every static destructor.
struct ExitState {
  std::mutex lock;
  std::function<void(int)> interceptor;
  dispatch::Latch parking;
};

ExitState& state() {
  static ExitState* instance = new ExitState;
  return *instance;
}

}  // namespace

void exitProcess(int status) {
  std::function<void(int)> interceptor;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    interceptor = state().interceptor;
  }
  if (!interceptor) _exit(status);
  interceptor(status);
  for (;;) state().parking.wait();
}

void setExitInterceptorForTesting(std::function<void(int status)> interceptor) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().interceptor = std::move(interceptor);
}

}  // namespace platform
