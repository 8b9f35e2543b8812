/*
 * Keeps the process-wide notification centre behind an installable accessor, and implements the
 * in-process centre as a token-keyed map of observers guarded by one mutex. Posting copies the
 * matching blocks out under the lock and runs them after releasing it.
 */
#include "audio-helper/platform/notification_center.h"

#include <utility>
#include <vector>

#include "audio-helper/platform/installed.h"

namespace platform {

NotificationCenter& notificationCenter() {
  return Installed<NotificationCenter>::get("NotificationCenter");
}

void installNotificationCenter(std::shared_ptr<NotificationCenter> center) {
  Installed<NotificationCenter>::install(std::move(center));
}

NotificationCenter::ObserverToken InProcessNotificationCenter::addObserver(
    const std::string& name, const void* object, std::function<void()> block) {
  dispatch::MutexLock guard(lock_);
  // Tokens start at 1 and only increase, so a removed token is never handed out again.
  const ObserverToken token = nextToken_++;
  observers_[token] =
      Observer{name, object, std::make_shared<const std::function<void()>>(std::move(block))};
  return token;
}

void InProcessNotificationCenter::removeObserver(ObserverToken token) {
  dispatch::MutexLock guard(lock_);
  observers_.erase(token);
}

void InProcessNotificationCenter::post(const std::string& name, const void* object) {
  std::vector<std::shared_ptr<const std::function<void()>>> blocks;
  {
    dispatch::MutexLock guard(lock_);
    for (const auto& [token, observer] : observers_) {
      // A null observer object matches any poster; the map's token order runs blocks in the order
      // they were registered.
      if (observer.name == name && (observer.object == nullptr || observer.object == object)) {
        blocks.push_back(observer.block);
      }
    }
  }
  // Blocks run unlocked, so one may add or remove observers, or post again, without deadlocking.
  for (const auto& block : blocks) (*block)();
}

std::size_t InProcessNotificationCenter::observerCount() const {
  dispatch::MutexLock guard(lock_);
  return observers_.size();
}

}  // namespace platform
