// Reads, through Accessibility, the address of the page each window of the
// running browsers shows, and answers whether one of them is on one of the
// given hosts (for instance a meeting service's web address).
//
// Browsers are known by bundle identifier: Chromium-based browsers publish
// the shown page's address as the window's document; Safari's is read from
// its web content; the opaque ones offer no readable address at all. The
// answer says "unavailable" rather than "absent" when it cannot be trusted:
// without the Accessibility permission, or when only opaque or unreadable
// browsers run.
//
// Threading: a plain value without mutable state; `lookup()` runs
// synchronously on the caller's thread and blocks it for as long as the
// Accessibility reads take. The bundle-identifier sets are built once,
// thread-safely, on first use.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio-helper/platform/accessibility.h"

// The answer of one lookup: matched (with the page's address without query
// and fragment), absent (trustworthy: no such page), or unavailable.
class BrowserTabLookup {
 public:
  struct Matched {
    std::string url;
    bool operator==(const Matched&) const = default;
  };
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };
  using Value = std::variant<Absent, Matched, Unavailable>;

  BrowserTabLookup() = default;  // absent
  static BrowserTabLookup matched(std::string url) {
    return BrowserTabLookup(Matched{std::move(url)});
  }
  static BrowserTabLookup absent() { return BrowserTabLookup(Absent{}); }
  static BrowserTabLookup unavailable() { return BrowserTabLookup(Unavailable{}); }

  // "matched", "absent" or "unavailable".
  std::string_view state() const;
  // The matched address; null for the other cases.
  const std::string* url() const;
  const Value& value() const { return value_; }

  bool operator==(const BrowserTabLookup&) const = default;

 private:
  explicit BrowserTabLookup(Value value) : value_(std::move(value)) {}
  Value value_;
};

class BrowserTabReader {
 public:
  explicit BrowserTabReader(std::vector<std::string> hosts) : hosts(std::move(hosts)) {}

  // The host names to look for, in order.
  std::vector<std::string> hosts;

  // One full search over the running applications.
  BrowserTabLookup lookup() const;

  // The address a browser window shows: a Chromium window's document
  // address when it has a non-empty one, otherwise (and always for Safari)
  // the address of the first web content found below the window.
  static std::optional<std::string> windowURL(const platform::AXElement& window, bool isSafari);

  // One attribute value; a failed read or a missing value gives nothing.
  static std::optional<platform::AXValue> attribute(const platform::AXElement& element,
                                                    const std::string& name);

  static const std::set<std::string>& chromiumBundleIds();
  static const std::set<std::string>& safariBundleIds();
  static const std::set<std::string>& opaqueBundleIds();

 private:
  // Depth-first search, in document order, for web content with an address,
  // at most 8 levels below the window.
  static std::optional<std::string> webAreaURL(const platform::AXElement& element, int depth);
  // `url` without its query and fragment.
  static std::string withoutQuery(const std::string& url);
};
