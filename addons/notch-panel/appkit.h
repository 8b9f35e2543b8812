#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The AppKit and CoreGraphics services the notch panel reads and drives:
// screens and their geometry, the reduce-motion setting, haptic feedback, and
// windows behind a native view handle. Objects behind handles are opaque
// pointers, as the host hands them over.
//
// Threading: the host's main (JavaScript) thread only, like AppKit itself.
namespace appkit {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct EdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
};

// True when the rectangle has no area (NSIsEmptyRect).
inline bool isEmptyRect(const Rect& r) { return !(r.width > 0) || !(r.height > 0); }

struct Screen {
  uint32_t screenNumber = 0;  // "NSScreenNumber" of the device description
  Rect frame;
  double backingScaleFactor = 1;
  EdgeInsets safeAreaInsets;
  Rect auxiliaryTopLeftArea;
  Rect auxiliaryTopRightArea;
};

enum class HapticPattern : int64_t { generic = 0, alignment = 1, levelChange = 2 };
constexpr int64_t kPerformanceTimeNow = 1;

constexpr uint64_t kStyleMaskNonactivatingPanel = 128;

class AppKit {
 public:
  virtual ~AppKit() = default;

  virtual std::vector<Screen> screens() = 0;
  virtual bool displayIsBuiltin(uint32_t displayID) = 0;
  virtual bool accessibilityDisplayShouldReduceMotion() = 0;
  virtual void performFeedbackPattern(HapticPattern pattern, int64_t performanceTime) = 0;

  // Windows behind a native handle.
  virtual bool isView(void* object) = 0;
  virtual void* windowOfView(void* view) = 0;  // null when the view is in no window
  virtual bool isPanel(void* window) = 0;
  virtual std::string className(void* window) = 0;
  virtual bool respondsToSelector(void* window, const char* selector) = 0;
  virtual uint64_t styleMask(void* window) = 0;
  virtual void setStyleMask(void* window, uint64_t mask) = 0;
  virtual void setBecomesKeyOnlyIfNeeded(void* window, bool value) = 0;
  virtual void setFloatingPanel(void* window, bool value) = 0;
  virtual void setHidesOnDeactivate(void* window, bool value) = 0;
  virtual void setCollectionBehavior(void* window, uint64_t behavior) = 0;
};

// The implementation this build was linked with.
AppKit& appKit();

}  // namespace appkit
