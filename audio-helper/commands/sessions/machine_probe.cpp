/*
 * Fills a MachineState from the host info queries, turning numeric thermal states and memory
 * pressure levels into words and swap bytes into mebibytes.
 */
#include "audio-helper/commands/sessions/machine_probe.h"

#include "audio-helper/platform/host_info.h"

namespace MachineProbe {

MachineState read() {
  platform::HostInfo& host = platform::hostInfo();
  MachineState state;
  if (const auto thermal = host.thermalState()) {
    switch (*thermal) {
      case 0:
        state.thermal = "nominal";
        break;
      case 1:
        state.thermal = "fair";
        break;
      case 2:
        state.thermal = "serious";
        break;
      case 3:
        state.thermal = "critical";
        break;
      // An unlisted number leaves the field absent, as an empty query result does.
      default:
        break;
    }
  }
  state.lowPower = host.isLowPowerModeEnabled();
  if (const auto level = host.memoryPressureLevel()) {
    switch (*level) {
      case 1:
        state.memPressure = "normal";
        break;
      case 2:
        state.memPressure = "warn";
        break;
      case 4:
        state.memPressure = "critical";
        break;
      default:
        break;
    }
  }
  if (const auto swap = host.swapUsage()) {
    // Shifting by 20 divides by 1,048,576 and drops the remainder, so 1.5 MiB in use gives 1.
    state.swapUsedMb = static_cast<std::int64_t>(swap->usedBytes >> 20);
  }
  return state;
}

}  // namespace MachineProbe
