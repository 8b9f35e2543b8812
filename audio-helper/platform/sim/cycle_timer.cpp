#include "audio-helper/platform/sim/cycle_timer.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace platform::sim {

void scheduleCycles(const std::shared_ptr<dispatch::TimerSource>& timer, dispatch::Duration period,
                    dispatch::Duration wakeInterval,
                    std::function<void(dispatch::Duration early)> deliver) {
  if (wakeInterval <= period) {
    timer->setHandler([deliver = std::move(deliver)] { deliver(dispatch::Duration(0)); });
    timer->schedule(dispatch::after(period), period, dispatch::Duration(0));
    return;
  }
  const dispatch::Time start = dispatch::now();
  const auto step = static_cast<dispatch::Time>(period.count());
  const auto grid = static_cast<dispatch::Time>(wakeInterval.count());
  // Cycle n (from 0) falls due at start + (n + 1) * period. The handler is
  // copied for every call, so the count lives beside it.
  auto delivered = std::make_shared<std::uint64_t>(0);
  std::weak_ptr<dispatch::TimerSource> weak = timer;
  timer->setHandler(
      [deliver = std::move(deliver), delivered, start, step, grid, weak, wakeInterval] {
        const dispatch::Time t = dispatch::now();
        const bool first = *delivered == 0;
        for (std::uint64_t& n = *delivered; n < (t - start) / step; ++n) {
          deliver(dispatch::Duration(static_cast<std::int64_t>(t - (start + (n + 1) * step))));
        }
        // After the first cycle the device joins the grid.
        if (auto timer = weak.lock(); first && timer) {
          timer->schedule((t / grid + 1) * grid, wakeInterval, dispatch::Duration(0));
        }
      });
  timer->schedule(start + step, dispatch::Duration(0), dispatch::Duration(0));
}

}  // namespace platform::sim
