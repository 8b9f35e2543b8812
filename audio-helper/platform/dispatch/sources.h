// Timer, read and signal sources: the classes behind `makeTimerSource`,
// `makeReadSource` and `makeSignalSource`, shared by sources.cpp and the
// event thread (events.cpp) and by no one else.
#pragma once

#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "audio-helper/platform/dispatch/runtime.h"

namespace dispatch::detail {

inline Time saturatingAdd(Time a, Time b) { return b > kForever - a ? kForever : a + b; }

// What the three kinds of source share: the handler, suspension,
// cancellation, and posting the handler to the target queue at most once at
// a time (deliveries that come while one is posted coalesce into it).
// Threading: public methods from any thread; `...Locked` methods with
// `runtimeMu` held. The runtime refers to a source by plain pointer from
// its registries and timer list, and the source removes itself from them
// when cancelled, which its destructor does; a posted delivery holds it
// weakly, so a source that is gone delivers nothing.
template <class Interface>
class SourceBase : public Interface, public std::enable_shared_from_this<SourceBase<Interface>> {
 public:
  explicit SourceBase(QueuePtr queue) : queue_(std::move(queue)), core_(coreOf(queue_)) {}

  void setHandler(Job handler) override {
    Job old;  // dies after the lock is released
    MutexLock g(runtimeMu);
    if (cancelled_) {
      old = std::move(handler);
    } else {
      old = std::exchange(handler_, std::move(handler));
    }
  }

  void resume() override {
    MutexLock g(runtimeMu);
    if (resumed_ || cancelled_) return;
    resumed_ = true;
    resumedLocked();
  }

  void cancel() override {
    Job old;
    MutexLock g(runtimeMu);
    if (cancelled_) return;
    cancelled_ = true;
    cancelledLocked();
    old = std::exchange(handler_, nullptr);
  }

  bool isCancelled() const override {
    MutexLock g(runtimeMu);
    return cancelled_;
  }

  bool liveLocked() const REQUIRES(runtimeMu) { return resumed_ && !cancelled_; }
  QueueCore& coreLocked() const REQUIRES(runtimeMu) { return *core_; }

 protected:
  static Runtime& rt() { return Runtime::get(); }

  virtual void resumedLocked() REQUIRES(runtimeMu) = 0;
  virtual void cancelledLocked() REQUIRES(runtimeMu) = 0;
  virtual void handlerDoneLocked() REQUIRES(runtimeMu) {}

  void postLocked() REQUIRES(runtimeMu) {
    if (posted_ || !liveLocked()) return;
    posted_ = true;
    rt().pushLocked(*core_, [weak = this->weak_from_this()] {
      if (auto self = weak.lock()) self->deliver();
    });
  }

  bool resumed_ GUARDED_BY(runtimeMu) = false;
  bool cancelled_ GUARDED_BY(runtimeMu) = false;

 private:
  void deliver() {
    Job handler;
    {
      MutexLock g(runtimeMu);
      posted_ = false;
      if (cancelled_) return;
      handler = handler_;
    }
    if (handler) handler();
    MutexLock g(runtimeMu);
    if (!cancelled_) handlerDoneLocked();
  }

  QueuePtr queue_;
  std::shared_ptr<QueueCore> core_;
  Job handler_ GUARDED_BY(runtimeMu);
  bool posted_ GUARDED_BY(runtimeMu) = false;
};

// A timer source. Its one entry in the runtime's timer list is present while
// it is resumed, scheduled and not cancelled.
class TimerSourceImpl final : public SourceBase<TimerSource> {
 public:
  using SourceBase::SourceBase;
  ~TimerSourceImpl() override { cancel(); }

  void schedule(Time firstDeadline, Duration interval,
                Duration /*leeway: fires on time*/) override {
    MutexLock g(runtimeMu);
    if (cancelled_) return;
    unscheduleLocked();
    deadline_ = firstDeadline;
    interval_ = interval.count() > 0 ? static_cast<Time>(interval.count()) : 0;
    scheduled_ = true;
    if (resumed_) armLocked();
  }

  void fireLocked(Time deadline, Time t) REQUIRES(runtimeMu) {
    key_.reset();
    if (interval_ > 0) {
      // From the deadline, not from now; a late timer skips the missed
      // periods and fires once.
      Time next = saturatingAdd(deadline, interval_);
      if (next <= t) next = saturatingAdd(deadline, interval_ * ((t - deadline) / interval_ + 1));
      deadline_ = next;
      if (next != kForever) key_ = rt().addTimerLocked(next, TimerEntry{nullptr, nullptr, this});
    } else {
      scheduled_ = false;
    }
    postLocked();
  }

  // The runtime dropped this timer's entry (its virtual clock ended).
  void forgetLocked() REQUIRES(runtimeMu) {
    key_.reset();
    scheduled_ = false;
  }

 private:
  void armLocked() REQUIRES(runtimeMu) {
    if (deadline_ == kForever) return;
    Time t = now();
    if (deadline_ <= t) {
      fireLocked(deadline_, t);
    } else {
      key_ = rt().addTimerLocked(deadline_, TimerEntry{nullptr, nullptr, this});
    }
  }

  void unscheduleLocked() REQUIRES(runtimeMu) {
    if (key_) rt().removeTimerLocked(*key_);
    key_.reset();
  }

  void resumedLocked() REQUIRES(runtimeMu) override {
    if (scheduled_) armLocked();
  }
  void cancelledLocked() REQUIRES(runtimeMu) override { unscheduleLocked(); }

  Time deadline_ GUARDED_BY(runtimeMu) = kForever;
  Time interval_ GUARDED_BY(runtimeMu) = 0;
  bool scheduled_ GUARDED_BY(runtimeMu) = false;
  std::optional<TimerKey> key_ GUARDED_BY(runtimeMu);
};

// A read source: registered one-shot with the event thread's epoll and
// re-armed after each handler, which makes it level-triggered. A descriptor
// epoll cannot watch (a regular file) counts as always readable.
class ReadSourceImpl final : public SourceBase<ReadSource> {
 public:
  ReadSourceImpl(int fd, QueuePtr queue) : SourceBase(std::move(queue)), fd_(fd) {}
  ~ReadSourceImpl() override { cancel(); }

  int fd() const override { return fd_; }

  // The descriptor is readable (or at end of file). An event the event
  // thread fetched before the executor found the descriptor readable finds
  // the source disarmed, and is dropped.
  void readableLocked() REQUIRES(runtimeMu) {
    if (!armed_) return;
    armed_ = false;
    postLocked();
  }

  // Armed and readable now: the event thread is about to post the handler.
  bool readyLocked() const REQUIRES(runtimeMu) {
    if (!armed_) return false;
    pollfd p = pollEntry();
    return poll(&p, 1, 0) > 0 && readable(p);
  }

  bool armedLocked() const REQUIRES(runtimeMu) { return armed_; }
  pollfd pollEntry() const { return pollfd{fd_, POLLIN, 0}; }
  // Not POLLNVAL: a descriptor closed under a live source never fires.
  static bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

 private:
  void resumedLocked() REQUIRES(runtimeMu) override {
    id_ = rt().nextReadId++;
    rt().readSources[id_] = this;
    armLocked();
  }

  void handlerDoneLocked() REQUIRES(runtimeMu) override { armLocked(); }

  void cancelledLocked() REQUIRES(runtimeMu) override {
    if (id_ == 0) return;
    rt().readSources.erase(id_);
    if (registered_) epoll_ctl(rt().epollFd, EPOLL_CTL_DEL, fd_, nullptr);
    armed_ = false;
  }

  void armLocked() REQUIRES(runtimeMu) {
    if (!alwaysReady_) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
      ev.data.u64 = id_;
      int rc = epoll_ctl(rt().epollFd, registered_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &ev);
      if (rc != 0 && !registered_ && errno == EEXIST) {
        rc = epoll_ctl(rt().epollFd, EPOLL_CTL_MOD, fd_, &ev);
      }
      if (rc == 0) {
        registered_ = true;
        armed_ = true;
        rt().schedulerLocked().sourceArmedLocked(*this);
        return;
      }
      // EPERM: a regular file, always readable. Anything else (a closed
      // descriptor): let the handler's read find out.
      alwaysReady_ = true;
    }
    postLocked();
  }

  const int fd_;
  std::uint64_t id_ GUARDED_BY(runtimeMu) = 0;
  bool registered_ GUARDED_BY(runtimeMu) = false;
  bool armed_ GUARDED_BY(runtimeMu) = false;
  bool alwaysReady_ GUARDED_BY(runtimeMu) = false;
};

// A signal source: the event thread reads its signal from the runtime's
// signalfd. A signal that comes before `resume` is delivered at `resume`.
class SignalSourceImpl final : public SourceBase<SignalSource> {
 public:
  SignalSourceImpl(int signo, QueuePtr queue) : SourceBase(std::move(queue)), signo_(signo) {}
  ~SignalSourceImpl() override { cancel(); }

  int signalNumber() const override { return signo_; }

  void deliveredLocked() REQUIRES(runtimeMu) {
    if (resumed_) {
      postLocked();
    } else {
      early_ = true;
    }
  }

 private:
  void resumedLocked() REQUIRES(runtimeMu) override {
    if (early_) postLocked();
    early_ = false;
  }

  void cancelledLocked() REQUIRES(runtimeMu) override {
    auto& list = rt().signalSources;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == this) {
        list.erase(it);
        break;
      }
    }
  }

  const int signo_;
  bool early_ GUARDED_BY(runtimeMu) = false;
};

}  // namespace dispatch::detail
