// The window server's list of windows (CGWindowListCopyWindowInfo on macOS):
// one description per window, front to back, each a dictionary whose values
// may be missing or of an unexpected type. The caller picks the keys and
// types it expects. Texts are valid UTF-8, as the platform's string objects
// hold them.
//
// Linux has no such list: its implementation answers nothing.
//
// Threading: any thread; calls are synchronous.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// The dictionary keys the helper reads.
inline constexpr const char* kCGWindowOwnerName = "kCGWindowOwnerName";
inline constexpr const char* kCGWindowName = "kCGWindowName";
inline constexpr const char* kCGWindowOwnerPID = "kCGWindowOwnerPID";

// The options the helper passes: on-screen windows only, desktop elements
// excluded (kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements).
inline constexpr std::uint32_t kWindowListOnScreenExcludingDesktop = 17;
inline constexpr std::uint32_t kNullWindowID = 0;

// A number in a description (CFNumber), kept in the type it was stored as.
struct WindowNumber {
  std::variant<std::int32_t, std::int64_t, double> value;
  bool operator==(const WindowNumber&) const = default;
};

// Any value that is neither text nor a number (a boolean, a rectangle, ...);
// `kind` says what it was, for people.
struct WindowOtherValue {
  std::string kind;
  bool operator==(const WindowOtherValue&) const = default;
};

using WindowValue = std::variant<WindowOtherValue, std::string, WindowNumber>;
using WindowDescription = std::map<std::string, WindowValue>;

// The list as returned. An entry that is not a dictionary is nothing.
using WindowList = std::vector<std::optional<WindowDescription>>;

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // CGWindowListCopyWindowInfo(options, relativeToWindow); nothing when the
  // call returns nothing.
  virtual std::optional<WindowList> copyWindowInfo(std::uint32_t options,
                                                   std::uint32_t relativeToWindow) = 0;
};

WindowServer& windowServer();
void installWindowServer(std::shared_ptr<WindowServer> server);

}  // namespace platform
