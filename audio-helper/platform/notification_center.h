// A notification centre of the process (the default NSNotificationCenter on
// macOS): observers registered for a notice name and, optionally, one
// posting object, and posts that reach them.
//
// Observers are registered without an operation queue: a block runs on the
// thread that posts, before `post` returns. An object is told apart by
// identity (its address); null observes every poster.
//
// The platform's engine posts `kAudioEngineConfigurationChangeNotification`
// with the engine as object when the engine's input or output configuration
// changes (a device went away, its format changed); the engine is stopped by
// then.
//
// `InProcessNotificationCenter` is the plain implementation: Linux and the
// simulation install it, and their engines post through it.
//
// Threading: any thread. After `removeObserver` returns no new delivery
// starts; a block already running on another thread may still finish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "audio-helper/platform/dispatch/mutex.h"

namespace platform {

inline constexpr const char* kAudioEngineConfigurationChangeNotification =
    "AVAudioEngineConfigurationChangeNotification";

class NotificationCenter {
 public:
  using ObserverToken = std::uint64_t;

  virtual ~NotificationCenter() = default;

  // addObserverForName:object:queue:usingBlock: with no queue.
  virtual ObserverToken addObserver(const std::string& name, const void* object,
                                    std::function<void()> block) = 0;
  // removeObserver: with the token that registration returned.
  virtual void removeObserver(ObserverToken token) = 0;
  // postNotificationName:object:
  virtual void post(const std::string& name, const void* object) = 0;
};

NotificationCenter& notificationCenter();
void installNotificationCenter(std::shared_ptr<NotificationCenter> center);

class InProcessNotificationCenter final : public NotificationCenter {
 public:
  ObserverToken addObserver(const std::string& name, const void* object,
                            std::function<void()> block) override;
  void removeObserver(ObserverToken token) override;
  void post(const std::string& name, const void* object) override;

  // Observers registered now (records for tests).
  std::size_t observerCount() const;

 private:
  struct Observer {
    std::string name;
    const void* object = nullptr;
    std::shared_ptr<const std::function<void()>> block;
  };

  mutable dispatch::Mutex lock_;  // leaf; never held while a block runs
  ObserverToken nextToken_ GUARDED_BY(lock_) = 1;
  std::map<ObserverToken, Observer> observers_ GUARDED_BY(lock_);
};

}  // namespace platform
