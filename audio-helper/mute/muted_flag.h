// Whether the microphone track must record silence because the user is muted
// in the call. Written by the mute side, read for every converted batch by the
// audio path.
//
// Threading: any thread; a leaf lock makes each read and write atomic.
#pragma once

#include <mutex>

class MutedFlag {
 public:
  bool value() const;
  // Stores `muted`; true when that changed the stored value.
  bool set(bool muted);

 private:
  mutable std::mutex lock_;
  bool flag_ = false;
};
