/*
 * Reads accessibility attributes through the installed Accessibility implementation and turns the
 * tagged values it returns into typed results. axAttribute makes one read and turns any
 * non-success status or absent value into nothing. The ax* readers then pick out a single variant
 * case, so callers chain them, as in axString(axAttribute(element, name)). Strings and URL strings
 * pass through toValidUtf8 before they are returned. AXNumber offers two integer readings:
 * truncation with saturation, or a value only when it is exact.
 */
#include "audio-helper/platform/accessibility.h"

#include <cmath>
#include <limits>

#include "audio-helper/platform/installed.h"
#include "audio-helper/platform/text.h"

namespace platform {

namespace {

// 2^63 as a double: the first value past the int64 range.
constexpr double kInt64Bound = 9223372036854775808.0;

}  // namespace

// An integer case comes back as is. For a double, NaN gives 0 and out-of-range values clamp to the
// int64 limits. For example, -3.7 gives -3 and 1e19 gives INT64_MAX.
std::int64_t AXNumber::integerValue() const {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  const double d = std::get<double>(value);
  if (std::isnan(d)) return 0;
  // Positive infinity also lands here, because it compares above the bound.
  if (d >= kInt64Bound) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is itself exactly an int64, so only values strictly below it clamp; negative infinity
  // lands here.
  if (d < -kInt64Bound) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::optional<std::int64_t> AXNumber::exactInteger() const {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  const double d = std::get<double>(value);
  // NaN fails every comparison, so only the isfinite test rejects it. 2^63 gives nothing, while
  // -2^63 gives INT64_MIN.
  if (!std::isfinite(d) || d >= kInt64Bound || d < -kInt64Bound) return std::nullopt;
  // Any fractional part rejects the value: 2.5 gives nothing, while 4.0 gives 4.
  if (std::trunc(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Every read in this file goes through this instance, so an implementation must be installed
// before the first read.
Accessibility& accessibility() { return Installed<Accessibility>::get("Accessibility"); }

void installAccessibility(std::shared_ptr<Accessibility> impl) {
  Installed<Accessibility>::install(std::move(impl));
}

std::optional<AXValue> axAttribute(const AXElement& element, const std::string& attribute) {
  // A null element returns at once, without a platform call.
  if (!element) return std::nullopt;
  AXCopyResult result = accessibility().copyAttributeValue(element, attribute);
  // A success without a value still returns an empty optional, because result.value is moved out
  // as it stands.
  if (result.status != AXStatus::success) return std::nullopt;
  return std::move(result.value);
}

std::optional<std::string> axString(const std::optional<AXValue>& value) {
  if (!value) return std::nullopt;
  // Only the string case answers; a number or an element gives nothing.
  if (const auto* s = std::get_if<std::string>(&*value)) return toValidUtf8(*s);
  return std::nullopt;
}

std::optional<AXNumber> axNumber(const std::optional<AXValue>& value) {
  if (!value) return std::nullopt;
  if (const auto* n = std::get_if<AXNumber>(&*value)) return *n;
  return std::nullopt;
}

std::optional<AXURL> axURL(const std::optional<AXValue>& value) {
  if (!value) return std::nullopt;
  if (const auto* u = std::get_if<AXURL>(&*value)) {
    // The URL is rebuilt so that its absolute string is also passed through toValidUtf8.
    return AXURL{toValidUtf8(u->absoluteString)};
  }
  return std::nullopt;
}

AXElement axElement(const std::optional<AXValue>& value) {
  // Here null means missing, not an empty optional.
  if (!value) return nullptr;
  if (const auto* e = std::get_if<AXElement>(&*value)) return *e;
  return nullptr;
}

std::vector<AXElement> axElements(const std::optional<AXValue>& value) {
  std::vector<AXElement> out;
  if (!value) return out;
  if (const auto* list = std::get_if<std::vector<AXElement>>(&*value)) {
    out.reserve(list->size());
    // Null entries are dropped, so the result can be shorter than the list that was reserved for.
    for (const auto& e : *list)
      if (e) out.push_back(e);
  }
  return out;
}

}  // namespace platform
