// The meeting application as the mute monitor meets it: a running instance
// in the simulated workspace and its menu bar in the simulated Accessibility
// tree, with the microphone item in its "Meeting" menu showing the title of
// the state the user is in, in English or Russian.
//
//   auto menu = meeting::menuBar(meeting::Language::russian, meeting::Mic::muted);
//   meeting::run(workspace, accessibility, menu);
//   menu.item->title("Выключить звук");  // the user unmutes
//
// Threading: build on the test's thread; the nodes may be changed while the
// logic reads them (each has its own lock).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "audio-helper/platform/sim/sim_accessibility.h"
#include "audio-helper/platform/sim/sim_workspace.h"

namespace platform::sim::meeting {

inline constexpr pid_t kPid = 4711;
inline constexpr const char* kBundleIdentifier = "us.zoom.xos";

enum class Language { english, russian };
enum class Mic { muted, unmuted };

// The title the microphone item shows.
std::string itemTitle(Language language, Mic mic);

// A menu item, the microphone item found by its identifier, and an item
// found by its keyboard shortcut (command character and modifier mask).
SimAXNodePtr menuItem(const std::string& title);
SimAXNodePtr muteItem(const std::string& title);
SimAXNodePtr shortcutItem(const std::string& title, const std::string& key, std::int64_t modifiers);

struct MenuBar {
  SimAXNodePtr root;  // the "AXMenuBar" element
  SimAXNodePtr item;  // the microphone item, for the test to change
};

// A menu bar whose "Meeting" menu holds a few other items and then `item`.
MenuBar menuBarWith(SimAXNodePtr item);
MenuBar menuBar(Language language, Mic mic);

// Runs the application: its instance in the workspace, its tree in
// Accessibility.
void run(SimWorkspace& workspace, SimAccessibility& accessibility, const MenuBar& menu);
// Quits it: no instance, no tree.
void quit(SimWorkspace& workspace, SimAccessibility& accessibility);

}  // namespace platform::sim::meeting
