/*
 * Builds and prints a JSON inventory of browser windows seen through Accessibility. It records
 * whether the process is trusted, then adds one object per standard window of each known Chromium
 * or Safari browser, with its tabs and, when readable, the shown host and a text-field hint. It
 * also lists the bundle identifiers of running opaque browsers and the elapsed milliseconds. It
 * reuses the tab reader's bundle sets, attribute reader and window-address logic. `run` builds the
 * document, writes it to standard output and exits with the print status.
 */
#include "audio-helper/commands/browser-tabs/browser_tabs_inventory.h"

#include <cmath>
#include <deque>
#include <utility>

#include "audio-helper/commands/browser-tabs/browser_tab_reader.h"
#include "audio-helper/commands/browser-tabs/web_address.h"
#include "audio-helper/output/event_channel.h"
#include "audio-helper/platform/process_exit.h"
#include "audio-helper/platform/workspace.h"

namespace {

using platform::AXElement;

std::optional<platform::AXValue> read(const AXElement& element, const char* attribute) {
  return BrowserTabReader::attribute(element, attribute);
}

// A missing or non-string role reads as empty, which matches none of the roles compared below.
std::string role(const AXElement& element) {
  return platform::axString(read(element, "AXRole")).value_or("");
}

// Only ASCII letters are lowered; other bytes, UTF-8 included, pass through unchanged.
std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

nlohmann::json tabObject(const AXElement& tab) {
  std::string name;
  std::optional<std::string> description = platform::axString(read(tab, "AXDescription"));
  // The name is a non-empty description, else the title even if that is empty, else empty.
  if (description && !description->empty()) {
    name = std::move(*description);
  } else if (std::optional<std::string> title = platform::axString(read(tab, "AXTitle"))) {
    name = std::move(*title);
  }
  std::optional<platform::AXNumber> value = platform::axNumber(read(tab, "AXValue"));
  // A tab is selected only when its value reads as the integer 1.
  const bool selected = value && value->integerValue() == 1;
  return nlohmann::json{{"name", std::move(name)}, {"selected", selected}};
}

}  // namespace

std::vector<nlohmann::json> BrowserTabsInventory::tabs(const AXElement& window) {
  std::vector<nlohmann::json> found;
  std::vector<AXElement> seen;  // tab elements collected in this walk
  std::deque<std::pair<AXElement, int>> queue{{window, 0}};
  // The walk goes breadth-first from the window and stops as soon as kMaxTabs tabs are collected.
  while (!queue.empty() && found.size() < kMaxTabs) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    const std::string elementRole = role(element);
    if (elementRole == "AXWebArea") continue;  // page content is not walked
    if (elementRole == "AXRadioButton" &&
        platform::axString(read(element, "AXSubrole")) == "AXTabButton") {
      // The same tab can be reached twice. Each new tab is compared with every earlier one, so the
      // cost grows quadratically, bounded by kMaxTabs.
      bool duplicate = false;
      for (const AXElement& other : seen) {
        if (platform::accessibility().equal(element, other)) {
          duplicate = true;
          break;
        }
      }
      if (duplicate) continue;
      seen.push_back(element);
      found.push_back(tabObject(element));
      continue;  // a tab's children are not visited
    }
    // Elements deeper than kMaxEnteredDepth are still examined but not expanded, so the walk
    // reaches at most one level past it.
    if (depth > kMaxEnteredDepth) continue;
    for (AXElement& child : platform::axElements(read(element, "AXChildren")))
      queue.emplace_back(std::move(child), depth + 1);
  }
  return found;
}

std::optional<std::string> BrowserTabsInventory::host(const AXElement& window, bool isSafari) {
  std::optional<std::string> address = BrowserTabReader::windowURL(window, isSafari);
  if (!address) return std::nullopt;
  std::optional<web_address::Parts> parts = web_address::parse(*address);
  // Gives nothing unless the address has both a scheme and a host.
  if (!parts || !parts->scheme || !parts->host) return std::nullopt;
  const std::string scheme = asciiLower(*parts->scheme);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return asciiLower(*parts->host);
}

std::optional<std::string> BrowserTabsInventory::omniboxName(const AXElement& window) {
  std::deque<std::pair<AXElement, int>> queue{{window, 0}};
  while (!queue.empty()) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    const std::string elementRole = role(element);
    // The search ends at the first text field in breadth-first order, even when that field's
    // description is empty.
    if (elementRole == "AXTextField") {
      std::optional<std::string> description = platform::axString(read(element, "AXDescription"));
      if (description && !description->empty()) return description;
      return std::nullopt;  // only the first text field counts
    }
    if (elementRole == "AXWebArea" || depth > kMaxEnteredDepth) continue;
    for (AXElement& child : platform::axElements(read(element, "AXChildren")))
      queue.emplace_back(std::move(child), depth + 1);
  }
  return std::nullopt;
}

nlohmann::json BrowserTabsInventory::document(dispatch::Time startNs) {
  // When untrusted, the windows and opaque lists stay empty, but the document still carries the
  // flag and the time.
  const bool trusted = platform::accessibility().isProcessTrusted();
  nlohmann::json windows = nlohmann::json::array();
  nlohmann::json opaque = nlohmann::json::array();
  if (trusted) {
    for (const platform::RunningApplication& app : platform::workspace().runningApplications()) {
      if (!app.bundleIdentifier) continue;
      const std::string& bundleId = *app.bundleIdentifier;
      if (BrowserTabReader::opaqueBundleIds().count(bundleId)) {
        opaque.push_back(bundleId);
        continue;
      }
      bool isSafari = false;
      if (BrowserTabReader::safariBundleIds().count(bundleId)) {
        isSafari = true;
      } else if (!BrowserTabReader::chromiumBundleIds().count(bundleId)) {
        continue;
      }
      const AXElement appElement = platform::accessibility().createApplication(app.pid);
      for (const AXElement& window : platform::axElements(read(appElement, "AXWindows"))) {
        if (platform::axString(read(window, "AXSubrole")) != "AXStandardWindow") continue;
        nlohmann::json object{
            {"browser", isSafari ? "safari" : "chromium"},
            {"app", bundleId},
            {"name", app.localizedName.value_or("")},
            {"pid", app.pid},
            {"tabs", tabs(window)},
        };
        // The "host" key is left out when the window shows no http or https address with a host.
        if (std::optional<std::string> shownHost = host(window, isSafari))
          object["host"] = std::move(*shownHost);
        if (!isSafari) {
          if (std::optional<std::string> hint = omniboxName(window))
            object["hint"] = std::move(*hint);
        }
        windows.push_back(std::move(object));
      }
    }
  }
  const dispatch::Time endNs = dispatch::now();
  // A clock that did not advance gives 0. For example, 2,600,000 ns elapsed is 2.6 ms, which
  // rounds to 3.
  const double elapsedMs = endNs > startNs ? static_cast<double>(endNs - startNs) / 1e6 : 0.0;
  return nlohmann::json{
      {"trusted", trusted},
      {"windows", std::move(windows)},
      {"opaque", std::move(opaque)},
      {"ms", std::llround(elapsedMs)},
  };
}

int BrowserTabsInventory::print(const nlohmann::json& document, FDWriter& out) {
  // Returns 1 when serialization or either write fails, and 0 only after both the document and its
  // newline are written.
  std::optional<std::string> text = json_text::serialize(document);
  if (!text) return 1;
  if (!out.write(*text)) return 1;
  if (!out.write("\n")) return 1;
  return 0;
}

void BrowserTabsInventory::run() {
  // The start time is taken before the permission check, so "ms" covers the whole inventory.
  const dispatch::Time startNs = dispatch::now();
  nlohmann::json inventory = document(startNs);
  FDWriter out(1);
  platform::exitProcess(print(inventory, out));
}
