/*
 * Simulates the microphone permission check. A test sets the status and how requests are answered,
 * and reads how often each entry point was used. One mutex guards all of it. requestAccessForAudio
 * snapshots the status, answer and delay under that mutex, then answers on a serial queue after
 * the delay. The answer can write the status back through setStatus.
 */
#include "audio-helper/platform/sim/sim_capture_authorization.h"

#include <memory>
#include <utility>

namespace platform::sim {

SimCaptureAuthorization::SimCaptureAuthorization()
    : queue_(dispatch::makeSerialQueue("sim.authorization")) {}

void SimCaptureAuthorization::setStatus(AuthorizationStatus status) {
  dispatch::MutexLock guard(lock_);
  status_ = status;
}

void SimCaptureAuthorization::answerRequests(Answer answer, dispatch::Duration after) {
  dispatch::MutexLock guard(lock_);
  answer_ = answer;
  delay_ = after;
}

std::size_t SimCaptureAuthorization::statusReads() const {
  dispatch::MutexLock guard(lock_);
  return statusReads_;
}

std::size_t SimCaptureAuthorization::requests() const {
  dispatch::MutexLock guard(lock_);
  return requests_;
}

AuthorizationStatus SimCaptureAuthorization::authorizationStatusForAudio() {
  dispatch::MutexLock guard(lock_);
  ++statusReads_;
  return status_;
}

void SimCaptureAuthorization::requestAccessForAudio(std::function<void(bool granted)> handler) {
  dispatch::MutexLock guard(lock_);
  ++requests_;
  // The outcome is fixed by the status at request time: authorized gives true and denied gives
  // false, whatever the answer. For example, denied with answer yes calls handler(false) and
  // leaves the status denied. Only notDetermined consults the answer.
  const AuthorizationStatus decided = status_;
  const Answer answer = answer_;
  const dispatch::Duration delay = delay_;
  if (decided == AuthorizationStatus::notDetermined && answer == Answer::never) {
    unanswered_.push_back(std::move(handler));
    return;
  }
  // The lock is dropped before calling into the queue, so it is never held across asyncAfter.
  guard.unlock();
  queue_->asyncAfter(delay, [weak = weak_from_this(), decided, answer,
                             handler = std::move(handler)] {
    bool granted = decided == AuthorizationStatus::authorized;
    if (decided == AuthorizationStatus::notDetermined) {
      granted = answer == Answer::yes;
      // If the simulation is already gone, the status is not written, but the handler still gets
      // its answer.
      if (auto self = weak.lock()) {
        self->setStatus(granted ? AuthorizationStatus::authorized : AuthorizationStatus::denied);
      }
    }
    handler(granted);
  });
}

}  // namespace platform::sim
