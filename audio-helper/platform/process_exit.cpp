#include "audio-helper/platform/process_exit.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"

namespace platform {
namespace {

// Leaked on purpose: parked threads wait on the latch until the process
// ends, so it must outlive every static destructor.
struct ExitState {
  dispatch::Mutex lock;
  std::function<void(int)> interceptor GUARDED_BY(lock);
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
    dispatch::MutexLock guard(state().lock);
    interceptor = state().interceptor;
  }
  if (!interceptor) _exit(status);
  interceptor(status);
  for (;;) state().parking.wait();
}

void setExitInterceptorForTesting(std::function<void(int status)> interceptor) {
  dispatch::MutexLock guard(state().lock);
  state().interceptor = std::move(interceptor);
}

}  // namespace platform
