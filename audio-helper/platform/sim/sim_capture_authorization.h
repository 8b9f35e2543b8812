// A simulated microphone permission: a status the test sets, and requests
// answered yes, no or never, after a set delay on the runtime's clock.
//
// A yes makes the status authorised, a no makes it denied, both before the
// handler runs (on the queue "sim.authorization"). A request that is never
// answered keeps its handler until the simulation goes away.
//
// Create it with `std::make_shared`: a pending answer holds it weakly.
//
// Threading: any thread; a leaf lock guards the state and is never held
// while a handler runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "audio-helper/platform/capture_authorization.h"
#include "audio-helper/platform/dispatch/dispatch.h"
#include "audio-helper/platform/dispatch/mutex.h"

namespace platform::sim {

class SimCaptureAuthorization final : public CaptureAuthorization,
                                      public std::enable_shared_from_this<SimCaptureAuthorization> {
 public:
  enum class Answer { yes, no, never };

  SimCaptureAuthorization();

  // ---- knobs the test sets ----------------------------------------------
  void setStatus(AuthorizationStatus status);
  // How requests from now on are answered, and how long the user takes.
  void answerRequests(Answer answer, dispatch::Duration after = dispatch::Duration::zero());

  // ---- records the test reads ---------------------------------------------
  std::size_t statusReads() const;
  std::size_t requests() const;

  // ---- CaptureAuthorization -------------------------------------------------
  AuthorizationStatus authorizationStatusForAudio() override;
  void requestAccessForAudio(std::function<void(bool granted)> handler) override;

 private:
  const dispatch::QueuePtr queue_;
  mutable dispatch::Mutex lock_;
  AuthorizationStatus status_ GUARDED_BY(lock_) = AuthorizationStatus::authorized;
  Answer answer_ GUARDED_BY(lock_) = Answer::yes;
  dispatch::Duration delay_ GUARDED_BY(lock_){0};
  std::size_t statusReads_ GUARDED_BY(lock_) = 0;
  std::size_t requests_ GUARDED_BY(lock_) = 0;
  std::vector<std::function<void(bool)>> unanswered_ GUARDED_BY(lock_);
};

}  // namespace platform::sim
