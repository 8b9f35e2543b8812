/*
 * Finds listeners for removal and turns matching ones into posts. When a post runs, it queues the
 * listener's block with a count of one and the listener's own address, so a match by selector
 * alone still hands the block its full registered address.
 */
#include "audio-helper/platform/property_listeners.h"

#include <algorithm>

namespace platform {

namespace {

PropertyListeners::Post postOf(const PropertyListeners::Listener& l) {
  // Captures by value, so a post outlives later changes to the list and the owner's lock.
  return [queue = l.queue, block = l.block, address = l.address] {
    queue->async([block, address] { (*block)(1, &address); });
  };
}

}  // namespace

bool PropertyListeners::remove(const Listener& listener) {
  // Only the first match is erased, so a listener added twice needs two removals.
  auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Listener& l) {
    return l.object == listener.object && l.address == listener.address &&
           l.queue == listener.queue && l.block == listener.block;
  });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

std::vector<PropertyListeners::Post> PropertyListeners::postsFor(
    AudioObjectID object, AudioObjectPropertySelector selector) const {
  std::vector<Post> posts;
  for (const Listener& l : listeners_)
    if (l.object == object && l.address.mSelector == selector) posts.push_back(postOf(l));
  return posts;
}

std::vector<PropertyListeners::Post> PropertyListeners::postsFor(
    AudioObjectID object, const AudioObjectPropertyAddress& address) const {
  std::vector<Post> posts;
  for (const Listener& l : listeners_)
    if (l.object == object && l.address == address) posts.push_back(postOf(l));
  return posts;
}

}  // namespace platform
