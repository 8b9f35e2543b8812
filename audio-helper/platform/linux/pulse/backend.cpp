/*
 * Starts one mirror of the sound server. Only if the mirror gives a first answer within the
 * timeout does it build the HAL and the engine factory, both sharing that mirror; otherwise both
 * members stay null.
 */
#include "audio-helper/platform/linux/pulse/backend.h"

#include "audio-helper/platform/linux/pulse/mirror.h"
#include "audio-helper/platform/linux/pulse/pulse_engine.h"
#include "audio-helper/platform/linux/pulse/pulse_hal.h"

namespace platform::linux_os::pulse {

Backend connectBackend(std::chrono::milliseconds timeout, Connection::Note note) {
  Backend backend;
  auto mirror = Mirror::start(std::move(note));
  // The mirror itself may be null when starting it fails.
  if (mirror && mirror->waitForFirstAnswer(timeout)) {
    backend.hal = std::make_shared<PulseHal>(mirror);
    backend.engines = std::make_shared<PulseEngineFactory>(mirror);
  }
  return backend;
}

}  // namespace platform::linux_os::pulse
