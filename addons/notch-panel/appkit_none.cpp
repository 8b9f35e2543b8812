// Linux has no AppKit: no screens, no reduce-motion setting, no haptic
// engine, and no object a handle could point at is a view.

#include "addons/notch-panel/appkit.h"

namespace appkit {
namespace {

class NoAppKit final : public AppKit {
 public:
  std::vector<Screen> screens() override { return {}; }
  bool displayIsBuiltin(uint32_t) override { return false; }
  bool accessibilityDisplayShouldReduceMotion() override { return false; }
  void performFeedbackPattern(HapticPattern, int64_t) override {}
  bool isView(void*) override { return false; }
  void* windowOfView(void*) override { return nullptr; }
  bool isPanel(void*) override { return false; }
  std::string className(void*) override { return {}; }
  bool respondsToSelector(void*, const char*) override { return false; }
  uint64_t styleMask(void*) override { return 0; }
  void setStyleMask(void*, uint64_t) override {}
  void setBecomesKeyOnlyIfNeeded(void*, bool) override {}
  void setFloatingPanel(void*, bool) override {}
  void setHidesOnDeactivate(void*, bool) override {}
  void setCollectionBehavior(void*, uint64_t) override {}
};

}  // namespace

AppKit& appKit() {
  static NoAppKit instance;
  return instance;
}

}  // namespace appkit
