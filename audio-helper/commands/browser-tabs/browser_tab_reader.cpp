/*
 * Implements the browser tab lookup. For each running application with a known bundle identifier,
 * it reads the windows through Accessibility and takes each window's address: a Chromium window's
 * document, or else web content found below it. It then parses out the host and compares it with
 * the wanted host names. The first match, in application, then window, then host-name order, ends
 * the search. Two flags gathered along the way decide whether an empty result is absent or
 * unavailable.
 */
#include "audio-helper/commands/browser-tabs/browser_tab_reader.h"

#include "audio-helper/commands/browser-tabs/web_address.h"
#include "audio-helper/platform/workspace.h"

namespace {

// Levels below the window that the web-content search examines.
constexpr int kMaxWebAreaDepth = 8;

// `host` is `entry`, or a name below it ("meet.example.com" under
// "example.com"). Exact, case-sensitive.
bool hostMatches(const std::string& host, const std::string& entry) {
  // Example: host "a.b.c" with entry "b.c" gives dot = 5 - 3 - 1 = 1; host[1] is '.' and the rest
  // "b.c" equals the entry, so it matches. "ab.c" with "b.c" gives dot 0, which holds 'a', so
  // there is no match. The size check keeps dot from underflowing.
  if (host == entry) return true;
  if (host.size() < entry.size() + 1) return false;
  const std::size_t dot = host.size() - entry.size() - 1;
  return host[dot] == '.' && host.compare(dot + 1, std::string::npos, entry) == 0;
}

}  // namespace

std::string_view BrowserTabLookup::state() const {
  struct Name {
    std::string_view operator()(const Matched&) const { return "matched"; }
    std::string_view operator()(const Absent&) const { return "absent"; }
    std::string_view operator()(const Unavailable&) const { return "unavailable"; }
  };
  return std::visit(Name{}, value_);
}

// The pointer points into this lookup's own value, so it stays valid only while the lookup lives
// unchanged.
const std::string* BrowserTabLookup::url() const {
  const auto* matched = std::get_if<Matched>(&value_);
  return matched ? &matched->url : nullptr;
}

const std::set<std::string>& BrowserTabReader::chromiumBundleIds() {
  static const std::set<std::string> ids{
      "com.google.Chrome",
      "com.microsoft.edgemac",
      "com.brave.Browser",
      "company.thebrowser.Browser",
      "com.operasoftware.Opera",
      "com.vivaldi.Vivaldi",
      "ru.yandex.desktop.yandex-browser",
  };
  return ids;
}

const std::set<std::string>& BrowserTabReader::safariBundleIds() {
  static const std::set<std::string> ids{"com.apple.Safari"};
  return ids;
}

const std::set<std::string>& BrowserTabReader::opaqueBundleIds() {
  static const std::set<std::string> ids{"org.mozilla.firefox", "app.zen-browser.zen"};
  return ids;
}

std::optional<platform::AXValue> BrowserTabReader::attribute(const platform::AXElement& element,
                                                             const std::string& name) {
  return platform::axAttribute(element, name);
}

BrowserTabLookup BrowserTabReader::lookup() const {
  // With no host names the answer comes before the permission check, so nothing is asked of
  // Accessibility.
  if (hosts.empty()) return BrowserTabLookup::absent();
  if (!platform::accessibility().isProcessTrusted()) return BrowserTabLookup::unavailable();

  bool blocked = false;   // a browser whose addresses cannot be read is running
  bool readable = false;  // some window gave an address
  for (const platform::RunningApplication& app : platform::workspace().runningApplications()) {
    if (!app.bundleIdentifier) continue;
    const std::string& bundleId = *app.bundleIdentifier;
    if (opaqueBundleIds().count(bundleId)) {
      blocked = true;
      continue;
    }
    bool isSafari = false;
    if (safariBundleIds().count(bundleId)) {
      isSafari = true;
    } else if (!chromiumBundleIds().count(bundleId)) {
      continue;
    }

    const platform::AXElement appElement = platform::accessibility().createApplication(app.pid);
    const std::vector<platform::AXElement> windows =
        platform::axElements(attribute(appElement, "AXWindows"));
    // An application with no readable windows sets neither flag.
    if (windows.empty()) continue;

    bool anyCandidate = false;
    for (const platform::AXElement& window : windows) {
      const std::optional<std::string> candidate = windowURL(window, isSafari);
      if (!candidate) continue;
      anyCandidate = true;
      // An address counts as readable even if it then fails to parse or has no host.
      readable = true;
      const std::optional<web_address::Parts> parts = web_address::parse(*candidate);
      if (!parts || !parts->host) continue;
      for (const std::string& entry : hosts)
        if (hostMatches(*parts->host, entry))
          return BrowserTabLookup::matched(withoutQuery(*candidate));
    }
    // When every window of this browser failed to give an address, the browser counts as blocked.
    if (!anyCandidate) blocked = true;
  }
  // The answer is unavailable only when some browser was blocked and no window anywhere gave an
  // address. One readable address, on any host, makes the empty result trustworthy.
  return blocked && !readable ? BrowserTabLookup::unavailable() : BrowserTabLookup::absent();
}

std::optional<std::string> BrowserTabReader::windowURL(const platform::AXElement& window,
                                                       bool isSafari) {
  if (!isSafari) {
    std::optional<std::string> document = platform::axString(attribute(window, "AXDocument"));
    if (document && !document->empty()) return document;
  }
  return webAreaURL(window, 0);
}

std::optional<std::string> BrowserTabReader::webAreaURL(const platform::AXElement& element,
                                                        int depth) {
  // The window is depth 0, so web content at depth 8 is still found and web content at depth 9 is
  // not.
  if (depth > kMaxWebAreaDepth) return std::nullopt;
  if (platform::axString(attribute(element, "AXRole")) == "AXWebArea") {
    if (std::optional<platform::AXURL> url = platform::axURL(attribute(element, "AXURL")))
      return url->absoluteString;  // a URL without a string ends this branch
  }
  // A web area without an address falls through to here, so its children are searched too. A child
  // that finds nothing lets the next sibling be tried.
  for (const platform::AXElement& child : platform::axElements(attribute(element, "AXChildren"))) {
    if (std::optional<std::string> found = webAreaURL(child, depth + 1)) return found;
  }
  return std::nullopt;
}

std::string BrowserTabReader::withoutQuery(const std::string& url) {
  // If the address cannot be cut, it is reported whole.
  return web_address::withoutQueryAndFragment(url).value_or(url);
}
