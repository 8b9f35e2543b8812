/*
 * Builds the meeting application's simulated menu tree from chained node setters, and installs or
 * removes it under one fixed pid in both the workspace and the Accessibility simulations.
 */
#include "audio-helper/platform/sim/sim_meeting_app.h"

namespace platform::sim::meeting {

std::string itemTitle(Language language, Mic mic) {
  // The title names the action the item offers, so a muted microphone shows the unmute title.
  const bool muted = mic == Mic::muted;
  if (language == Language::russian) return muted ? "Включить звук" : "Выключить звук";
  return muted ? "Unmute Audio" : "Mute Audio";
}

SimAXNodePtr menuItem(const std::string& title) {
  return SimAXNode::make()->role("AXMenuItem")->title(title);
}

SimAXNodePtr muteItem(const std::string& title) {
  return menuItem(title)->set("AXIdentifier", std::string("onMuteAudio:"));
}

SimAXNodePtr shortcutItem(const std::string& title, const std::string& key,
                          std::int64_t modifiers) {
  return menuItem(title)
      ->set("AXMenuItemCmdChar", key)
      ->number("AXMenuItemCmdModifiers", modifiers);
}

MenuBar menuBarWith(SimAXNodePtr item) {
  // Other items come first, one of them with a shortcut and a zero modifier mask, so a search must
  // look past them to reach the microphone item.
  auto menu = SimAXNode::make()->role("AXMenu")->children(
      {menuItem("Invite"), shortcutItem("Select All", "A", 0), item});
  auto meetingMenu = SimAXNode::make()->role("AXMenuBarItem")->title("Meeting")->children({menu});
  auto apple = SimAXNode::make()->role("AXMenuBarItem")->title("Apple");
  return MenuBar{SimAXNode::make()->role("AXMenuBar")->children({apple, meetingMenu}), item};
}

MenuBar menuBar(Language language, Mic mic) {
  return menuBarWith(muteItem(itemTitle(language, mic)));
}

void run(SimWorkspace& workspace, SimAccessibility& accessibility, const MenuBar& menu) {
  workspace.setApplications(
      {RunningApplication{kPid, std::string(kBundleIdentifier), "zoom.us", {}}});
  // Same pid as the workspace entry, which is what ties the running instance to this tree.
  accessibility.setApplication(
      kPid, SimAXNode::make()->role("AXApplication")->set("AXMenuBar", menu.root));
}

void quit(SimWorkspace& workspace, SimAccessibility& accessibility) {
  workspace.setApplications({});
  accessibility.removeApplication(kPid);
}

}  // namespace platform::sim::meeting
