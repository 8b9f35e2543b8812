// The clock of a simulated device: a timer that calls for one I/O cycle (or
// tap buffer) every `period`. With a wake interval longer than the period
// the timer wakes only on a grid of that interval, the same grid for every
// device, and calls for every cycle that fell due since, in order, telling
// each how long ago it fell due: what a device with a larger I/O buffer
// delivers, in pieces of the device's own cycle. The first cycle still
// comes on time, so a device that starts is heard as soon as a real one
// would be. In real time each wake of
// a thread costs far more than a cycle's work; a shared grid also lets the
// queues the devices feed wake once for all of them.
//
// Threading: call `scheduleCycles` before the timer is resumed; `deliver`
// runs on the timer's queue.
#pragma once

#include <functional>
#include <memory>

#include "audio-helper/platform/dispatch/dispatch.h"

namespace platform::sim {

// `deliver(early)`: the next cycle, which fell due `early` before now.
void scheduleCycles(const std::shared_ptr<dispatch::TimerSource>& timer, dispatch::Duration period,
                    dispatch::Duration wakeInterval,
                    std::function<void(dispatch::Duration early)> deliver);

}  // namespace platform::sim
