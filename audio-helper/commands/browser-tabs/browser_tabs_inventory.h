// The `browser-tabs` command: one JSON document listing the standard windows
// of the running Safari and Chromium-based browsers as Accessibility shows
// them (browser kind, application, tabs, the shown page's host, and for
// Chromium the accessible name of the address field), whether this process
// has the Accessibility permission, which opaque browsers run, and how long
// the inventory took.
//
// Threading: `run()` is called once on the main thread and works
// synchronously until it ends the process; the other operations run on the
// caller's thread and keep no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/output/fd_writer.h"
#include "audio-helper/platform/accessibility.h"
#include "audio-helper/platform/dispatch/dispatch.h"

class BrowserTabsInventory {
 public:
  // At most this many tabs are listed per window.
  static constexpr std::size_t kMaxTabs = 500;
  // Elements deeper than this below the window are examined but not entered.
  static constexpr int kMaxEnteredDepth = 11;

  // Builds and prints the document on standard output, then ends the
  // process: status 0, or 1 when the document could not be serialised or
  // written.
  [[noreturn]] static void run();

  // The tab objects ({"name", "selected"}) of one window, in breadth-first
  // order, each tab element once.
  static std::vector<nlohmann::json> tabs(const platform::AXElement& window);
  // The lower-cased host of the http or https page the window shows.
  static std::optional<std::string> host(const platform::AXElement& window, bool isSafari);
  // The accessible description of the window's first text field.
  static std::optional<std::string> omniboxName(const platform::AXElement& window);

  // The whole document, with "ms" measured from `startNs` on the runtime's
  // clock to the end of the inventory.
  static nlohmann::json document(dispatch::Time startNs);
  // Writes `document` and then, in a second write, a line feed; returns the
  // exit status: 0 when both were written, 1 when the document cannot be
  // serialised (nothing written) or a write failed.
  static int print(const nlohmann::json& document, FDWriter& out);
};
