// The timer list: `asyncAfter` jobs and timer sources, ordered by deadline
// and then by the order they were set. The scheduler in charge fires them:
// the real one on the real clock, the virtual one as it moves the clock.
#include "audio-helper/platform/dispatch/runtime.h"

namespace dispatch::detail {

TimerKey Runtime::addTimerLocked(Time deadline, TimerEntry entry) {
  TimerKey key{deadline, ++timerSeq_};
  QueueCore& target = entry.timer != nullptr ? timerCoreLocked(*entry.timer) : *entry.core;
  entry.target = &target;
  ++target.timerCount;
  timers.emplace(key, std::move(entry));
  scheduler_->timerAddedLocked(target, deadline);
  return key;
}

Time Runtime::earliestTimerLocked(const QueueCore& core) const {
  if (core.timerCount == 0) return kForever;
  for (const auto& [key, entry] : timers) {
    if (entry.target == &core) return key.first;
  }
  return kForever;
}

void Runtime::removeTimerLocked(const TimerKey& key) {
  auto it = timers.find(key);
  if (it == timers.end()) return;
  --it->second.target->timerCount;
  timers.erase(it);
}

void Runtime::dropTimersLocked(std::vector<TimerEntry>& dropped) {
  for (auto& [key, entry] : timers) {
    if (entry.timer != nullptr) timerForgetLocked(*entry.timer);
    --entry.target->timerCount;
    dropped.push_back(std::move(entry));
  }
  timers.clear();
}

void Runtime::fireDueLocked(Time t) {
  while (!timers.empty() && timers.begin()->first.first <= t) {
    auto node = timers.extract(timers.begin());
    TimerEntry& entry = node.mapped();
    --entry.target->timerCount;
    if (entry.timer != nullptr) {
      timerFireLocked(*entry.timer, node.key().first, t);
    } else {
      pushLocked(*entry.core, std::move(entry.job));
    }
  }
}

}  // namespace dispatch::detail
