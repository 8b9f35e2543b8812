// A simulated Accessibility interface: element trees that a test builds with
// a small fluent builder, one tree per application process, and a trust
// switch.
//
//   auto tab = ax::tabButton("Inbox", true);
//   sim->setApplication(4711, ax::application()->windows({
//       ax::window()->document("https://mail.example.com/")->children({
//           ax::element("AXTabGroup")->children({tab, ax::tabButton("News")}),
//           ax::textField("Address and search bar")})}));
//
// Every read hands out fresh element references, as the real interface
// does, so two reads of the same element give references that differ as
// pointers and are `equal`. A node may be put into several child lists to
// make one element reachable along two paths. An attribute can be made to
// fail with any status, or to succeed without a value.
//
// Threading: any thread. Each node guards its attributes with a leaf lock, so
// a test may change a tree while the logic reads it; the simulation's own
// state has its own leaf lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio-helper/platform/accessibility.h"
#include "audio-helper/platform/dispatch/mutex.h"

namespace platform::sim {

class SimAXNode;
using SimAXNodePtr = std::shared_ptr<SimAXNode>;

// An attribute value as the simulation stores it: elements are nodes.
using SimAXStored = std::variant<AXOtherValue, std::string, AXNumber, SimAXNodePtr,
                                 std::vector<SimAXNodePtr>, AXURL>;

// One element of a simulated tree. Setters return the node itself so that
// calls chain.
class SimAXNode : public std::enable_shared_from_this<SimAXNode> {
 public:
  static SimAXNodePtr make();

  // --- building ---
  SimAXNodePtr set(const std::string& attribute, SimAXStored value);
  // Reads of `attribute` end with `status` and no value.
  SimAXNodePtr fail(const std::string& attribute, AXStatus status = AXStatus::cannotComplete);
  // Reads of `attribute` succeed without a value.
  SimAXNodePtr setNoValue(const std::string& attribute);
  // Forgets `attribute`: reads end with `attributeUnsupported`.
  SimAXNodePtr unset(const std::string& attribute);

  SimAXNodePtr role(const std::string& role) { return set("AXRole", role); }
  SimAXNodePtr subrole(const std::string& subrole) { return set("AXSubrole", subrole); }
  SimAXNodePtr title(const std::string& title) { return set("AXTitle", title); }
  SimAXNodePtr description(const std::string& text) { return set("AXDescription", text); }
  SimAXNodePtr document(const std::string& address) { return set("AXDocument", address); }
  SimAXNodePtr url(std::optional<std::string> absoluteString) {
    return set("AXURL", AXURL{std::move(absoluteString)});
  }
  SimAXNodePtr number(const std::string& attribute, std::int64_t value) {
    return set(attribute, AXNumber{value});
  }
  SimAXNodePtr children(std::vector<SimAXNodePtr> children) {
    return set("AXChildren", std::move(children));
  }
  SimAXNodePtr windows(std::vector<SimAXNodePtr> windows) {
    return set("AXWindows", std::move(windows));
  }
  // Appends to "AXChildren" (creating the list when it is not one).
  SimAXNodePtr add(SimAXNodePtr child);

  // --- reading (used by SimAccessibility) ---
  struct Stored {
    AXStatus status = AXStatus::attributeUnsupported;
    std::optional<SimAXStored> value;
  };
  Stored get(const std::string& attribute) const;

 private:
  SimAXNode() = default;

  mutable dispatch::Mutex lock_;
  std::map<std::string, Stored> attributes_ GUARDED_BY(lock_);
};

// Builders for the shapes the helper meets.
namespace ax {

// An element with this role (none when empty).
SimAXNodePtr element(const std::string& role = "");
// An application's top element ("AXApplication").
SimAXNodePtr application();
// A window ("AXWindow") with this subrole (none when empty).
SimAXNodePtr window(const std::string& subrole = "AXStandardWindow");
// A browser tab: "AXRadioButton" with subrole "AXTabButton", the
// description as its name, "AXValue" 1 when selected and 0 otherwise.
SimAXNodePtr tabButton(const std::string& description, bool selected = false);
// Web content ("AXWebArea") showing `address`.
SimAXNodePtr webArea(const std::string& address);
// A text field ("AXTextField") with this description (none when empty).
SimAXNodePtr textField(const std::string& description = "");
// `leaf` wrapped in `levels` plain groups ("AXGroup"); 0 gives `leaf`.
SimAXNodePtr nested(int levels, SimAXNodePtr leaf);

}  // namespace ax

class SimAccessibility final : public Accessibility {
 public:
  // --- knobs the test sets ---
  // Trusted unless the test says otherwise.
  void setTrusted(bool trusted);
  // The tree of the application with process ID `pid`; a process without a
  // tree answers every read with `cannotComplete`.
  void setApplication(pid_t pid, SimAXNodePtr root);
  void removeApplication(pid_t pid);

  // --- records the test reads ---
  std::size_t trustChecks() const;
  std::vector<pid_t> createdApplications() const;
  std::size_t reads() const;                              // all attribute reads
  std::size_t reads(const std::string& attribute) const;  // reads of one attribute
  // Element references handed out by any simulation and not yet released.
  static std::size_t liveReferences();

  // --- Accessibility ---
  bool isProcessTrusted() override;
  AXElement createApplication(pid_t pid) override;
  AXCopyResult copyAttributeValue(const AXElement& element, const std::string& attribute) override;
  bool equal(const AXElement& a, const AXElement& b) override;

 private:
  mutable dispatch::Mutex lock_;
  bool trusted_ GUARDED_BY(lock_) = true;
  std::map<pid_t, SimAXNodePtr> applications_ GUARDED_BY(lock_);
  std::size_t trustChecks_ GUARDED_BY(lock_) = 0;
  std::vector<pid_t> created_ GUARDED_BY(lock_);
  std::map<std::string, std::size_t> reads_ GUARDED_BY(lock_);
};

}  // namespace platform::sim
