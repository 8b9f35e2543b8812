/*
 * A mutex-guarded boolean whose setter reports whether the stored value changed.
 */
#include "audio-helper/mute/muted_flag.h"

bool MutedFlag::value() const {
  std::lock_guard<std::mutex> guard(lock_);
  return flag_;
}

bool MutedFlag::set(bool muted) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool changed = muted != flag_;
  flag_ = muted;
  return changed;
}
