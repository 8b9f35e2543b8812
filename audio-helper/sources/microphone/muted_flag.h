// Whether the microphone track must record silence because the user is muted
// in the call. Written by the mute side, read for every converted batch by the
// audio path.
//
// Threading: any thread; a leaf lock makes each read and write atomic.
#pragma once

#include "audio-helper/platform/dispatch/mutex.h"

class MutedFlag {
 public:
  bool value() const EXCLUDES(lock_) {
    dispatch::MutexLock guard(lock_);
    return flag_;
  }

  // Stores `muted`; true when that changed the stored value.
  bool set(bool muted) EXCLUDES(lock_) {
    dispatch::MutexLock guard(lock_);
    const bool changed = muted != flag_;
    flag_ = muted;
    return changed;
  }

 private:
  mutable dispatch::Mutex lock_;
  bool flag_ GUARDED_BY(lock_) = false;
};
