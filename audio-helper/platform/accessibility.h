// The Accessibility interface of the window system (ApplicationServices on
// macOS): whether this process is trusted, the element of a running
// application, one attribute value of an element at a time, and equality of
// element references.
//
// Element references are opaque. Two references handed out by separate reads
// may name the same element; only `equal` (CFEqual) tells.
//
// An attribute value is a small tagged value: a string, a number, one
// element, a list of elements, a URL, or something else (a point, a range,
// an action ...). Readers pick the case they expect with the `ax*` helpers
// below; a value of another case reads as missing.
//
// Linux has no Accessibility interface: its implementation is never trusted
// and gives no elements (every read fails).
//
// Threading: any thread; calls are synchronous and may block for as long as
// the application that owns the element takes to answer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// An element reference (AXUIElementRef). Implementations derive from it to
// keep what they need to find the element again.
class AXElementRef {
 public:
  virtual ~AXElementRef() = default;
};
using AXElement = std::shared_ptr<const AXElementRef>;

// How an attribute read ended (AXError).
enum class AXStatus {
  success,
  failure,
  illegalArgument,
  invalidElement,
  cannotComplete,
  attributeUnsupported,
  noValue,
  apiDisabled,
  notImplemented,
};

// A number value (CFNumber): an integer or a floating-point value.
struct AXNumber {
  std::variant<std::int64_t, double> value;

  // The value as an integer, truncated toward zero like a number's
  // integer accessor (NSNumber integerValue); out-of-range doubles saturate.
  std::int64_t integerValue() const;
  // The value when it is an integer exactly (an integer, or a double without
  // a fractional part within range); nothing otherwise.
  std::optional<std::int64_t> exactInteger() const;

  bool operator==(const AXNumber&) const = default;
};

// A URL value (CFURL / NSURL): its absolute string, which a URL may lack.
struct AXURL {
  std::optional<std::string> absoluteString;

  bool operator==(const AXURL&) const = default;
};

// Any value that is none of the cases the helper reads; `kind` says what it
// was, for people.
struct AXOtherValue {
  std::string kind;

  bool operator==(const AXOtherValue&) const = default;
};

using AXValue =
    std::variant<AXOtherValue, std::string, AXNumber, AXElement, std::vector<AXElement>, AXURL>;

// The result of one attribute copy: a status and, on success, a value (a
// successful read may still carry no value).
struct AXCopyResult {
  AXStatus status = AXStatus::failure;
  std::optional<AXValue> value;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // AXIsProcessTrusted: this process may read other applications' elements.
  virtual bool isProcessTrusted() = 0;
  // AXUIElementCreateApplication: the top element of the application with
  // this process ID. Always an element; reads on it fail when the process
  // has none to offer.
  virtual AXElement createApplication(pid_t pid) = 0;
  // AXUIElementCopyAttributeValue.
  virtual AXCopyResult copyAttributeValue(const AXElement& element,
                                          const std::string& attribute) = 0;
  // CFEqual on two element references.
  virtual bool equal(const AXElement& a, const AXElement& b) = 0;
};

Accessibility& accessibility();
void installAccessibility(std::shared_ptr<Accessibility> accessibility);

// One attribute value by the common rule: a non-success status or a missing
// value gives nothing.
std::optional<AXValue> axAttribute(const AXElement& element, const std::string& attribute);

// Typed views of a value; another case (or nothing) gives nothing.
std::optional<std::string> axString(const std::optional<AXValue>& value);
std::optional<AXNumber> axNumber(const std::optional<AXValue>& value);
std::optional<AXURL> axURL(const std::optional<AXValue>& value);
AXElement axElement(const std::optional<AXValue>& value);  // null when not one element
// A list of elements; anything else (or nothing) is the empty list. Null
// entries are left out.
std::vector<AXElement> axElements(const std::optional<AXValue>& value);

}  // namespace platform
