// The property listener blocks a HAL keeps: each registered for one address
// of one object, to run on a queue; removed by the same object, address,
// queue and block; told of a change by a post of its block to its queue.
// The simulated HAL and the Linux one keep theirs in it.
//
// Threading: a value; the HAL that owns it guards it with its own lock. The
// posts `postsFor` returns hold copies of what they need: run them after
// that lock is let go.
#pragma once

#include <functional>
#include <vector>

#include "audio-helper/platform/hal.h"

namespace platform {

class PropertyListeners {
 public:
  struct Listener {
    AudioObjectID object = 0;
    AudioObjectPropertyAddress address;
    dispatch::QueuePtr queue;
    AudioObjectPropertyListenerBlock block;
  };
  using Post = std::function<void()>;

  void add(Listener listener) { listeners_.push_back(std::move(listener)); }
  // False when no such registration is there.
  bool remove(const Listener& listener);

  // One post per listener of `selector` on `object`, whatever its scope and
  // element: it runs the block on its queue with the listener's address.
  std::vector<Post> postsFor(AudioObjectID object, AudioObjectPropertySelector selector) const;
  // One post per listener of exactly `address` on `object`.
  std::vector<Post> postsFor(AudioObjectID object, const AudioObjectPropertyAddress& address) const;

  const std::vector<Listener>& all() const { return listeners_; }

 private:
  std::vector<Listener> listeners_;
};

}  // namespace platform
