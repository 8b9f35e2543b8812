// A simulated window server: the test sets the list the next calls return.
//
// Threading: any thread; a leaf lock guards the state.
#pragma once

#include "audio-helper/platform/dispatch/mutex.h"
#include "audio-helper/platform/window_server.h"

namespace platform::sim {

class SimWindowServer final : public WindowServer {
 public:
  // --- knobs the test sets ---
  // Nothing makes the call return nothing.
  void setWindowList(std::optional<WindowList> list);

  // --- records the test reads ---
  struct Call {
    std::uint32_t options;
    std::uint32_t relativeToWindow;
  };
  std::vector<Call> calls() const;

  // --- WindowServer ---
  std::optional<WindowList> copyWindowInfo(std::uint32_t options,
                                           std::uint32_t relativeToWindow) override;

 private:
  mutable dispatch::Mutex lock_;
  std::optional<WindowList> list_ GUARDED_BY(lock_);
  std::vector<Call> calls_ GUARDED_BY(lock_);
};

}  // namespace platform::sim
