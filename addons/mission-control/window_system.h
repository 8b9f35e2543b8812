#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The running-application list, window list and display bounds, as the
// Mission Control test reads them. Threading: main thread only.
namespace window_system {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// One entry of the window list; fields the entry lacks (or that cannot be
// read as the expected type) are absent.
struct WindowInfo {
  std::optional<int64_t> ownerPID;
  std::optional<int64_t> layer;
  std::optional<Rect> bounds;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Process ID of the first running application with the bundle identifier.
  virtual std::optional<int32_t> firstRunningApplicationPID(const std::string& bundleID) = 0;
  // Up to maxDisplays active displays; false on error.
  virtual bool activeDisplayList(uint32_t maxDisplays, std::vector<uint32_t>* displays) = 0;
  // The window list for the options relative to a window (0: none); absent on failure.
  virtual std::optional<std::vector<WindowInfo>> copyWindowInfo(uint32_t options,
                                                                uint32_t relativeToWindow) = 0;
  virtual Rect displayBounds(uint32_t display) = 0;
};

WindowSystem& windowSystem();

}  // namespace window_system
