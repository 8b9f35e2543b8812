#include "audio-helper/platform/sim/cycle_timer.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace platform::sim {

void scheduleCycles(dispatch::TimerSource& timer, dispatch::Duration period,
                    dispatch::Duration wakeInterval,
                    std::function<void(dispatch::Duration early)> deliver) {
  if (wakeInterval <= period) {
    timer.setHandler([deliver = std::move(deliver)] { deliver(dispatch::Duration(0)); });
    timer.schedule(dispatch::after(period), period, dispatch::Duration(0));
  } else {
    const dispatch::Time start = dispatch::now();
    const auto step = static_cast<dispatch::Time>(period.count());
    const auto grid = static_cast<dispatch::Time>(wakeInterval.count());
    // Cycle n (from 0) falls due at start + (n + 1) * period. The handler is
    // copied for every call, so the count lives beside it.
    auto delivered = std::make_shared<std::uint64_t>(0);
    timer.setHandler([deliver = std::move(deliver), delivered, start, step] {
      const dispatch::Time t = dispatch::now();
      for (std::uint64_t& n = *delivered; n < (t - start) / step; ++n) {
        deliver(dispatch::Duration(static_cast<std::int64_t>(t - (start + (n + 1) * step))));
      }
    });
    const dispatch::Time firstWake = (start + step + grid - 1) / grid * grid;
    timer.schedule(firstWake, wakeInterval, dispatch::Duration(0));
  }
}

}  // namespace platform::sim
