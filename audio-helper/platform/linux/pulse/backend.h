// The Linux audio backend as `main` installs it: one mirror of the sound
// server per process, the HAL and the audio engine factory over it, or
// nothing when no server answers within the timeout (then the helper keeps
// the honest "unsupported" ones).
//
// Threading: call from `main` before any command starts.
#pragma once

#include <chrono>
#include <memory>

#include "audio-helper/platform/audio_engine.h"
#include "audio-helper/platform/hal.h"
#include "audio-helper/platform/host_info.h"
#include "audio-helper/platform/linux/pulse/connection.h"

namespace platform::linux_os::pulse {

// The platform version whose audio behaviour this backend gives: process taps
// and private aggregate devices work, and recording other processes needs no
// permission (so there is no prompt to expect).
inline constexpr OperatingSystemVersion kBehavesAsVersion{14, 2, 0};

struct Backend {
  std::shared_ptr<Hal> hal;
  std::shared_ptr<AudioEngineFactory> engines;
};

// Null members when the server cannot be reached. The server's reasons for
// its failures and the buffer sizes it granted go to `note`, each line with
// the key it is rate-limited under.
Backend connectBackend(std::chrono::milliseconds timeout, Connection::Note note);

}  // namespace platform::linux_os::pulse
