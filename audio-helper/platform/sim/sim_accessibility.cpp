/*
 * Backs the simulated Accessibility interface. Nodes keep their attributes in a locked map, and
 * the simulation wraps a node in a fresh handle each time it hands an element out.
 * `copyAttributeValue` counts the read, unwraps the handle and reads the node. It then turns
 * stored nodes back into new handles tagged with the process ID that was read. A file-wide counter
 * of live handles lets tests check that references were released.
 */
#include "audio-helper/platform/sim/sim_accessibility.h"

#include <atomic>

namespace platform::sim {

namespace {

// Element references handed out and not yet released, over every simulation.
std::atomic<std::size_t> liveHandles{0};

// A reference handed out by the simulation: the node it names (null for an
// application without a tree) and the process it belongs to.
class SimAXHandle final : public AXElementRef {
 public:
  // Construction and destruction move the shared counter; copying is deleted, because a copied
  // handle would decrement a count it never added.
  SimAXHandle(SimAXNodePtr node, pid_t pid) : node(std::move(node)), pid(pid) { ++liveHandles; }
  ~SimAXHandle() override { --liveHandles; }
  SimAXHandle(const SimAXHandle&) = delete;
  SimAXHandle& operator=(const SimAXHandle&) = delete;
  const SimAXNodePtr node;
  const pid_t pid;
};

// A null node stored as a value comes out as a null element, unlike `createApplication`, which
// wraps a null root.
AXElement handleFor(const SimAXNodePtr& node, pid_t pid) {
  if (!node) return nullptr;
  return std::make_shared<SimAXHandle>(node, pid);
}

// Only node values change: each becomes a fresh handle carrying `pid`, so elements reached through
// a tree stay tied to the application that was read.
AXValue toValue(const SimAXStored& stored, pid_t pid) {
  struct Convert {
    pid_t pid;
    AXValue operator()(const AXOtherValue& v) const { return v; }
    AXValue operator()(const std::string& v) const { return v; }
    AXValue operator()(const AXNumber& v) const { return v; }
    AXValue operator()(const AXURL& v) const { return v; }
    AXValue operator()(const SimAXNodePtr& v) const { return handleFor(v, pid); }
    // Every read of a list makes one new handle per node, in order; null entries stay null.
    AXValue operator()(const std::vector<SimAXNodePtr>& nodes) const {
      std::vector<AXElement> elements;
      elements.reserve(nodes.size());
      for (const auto& node : nodes) elements.push_back(handleFor(node, pid));
      return elements;
    }
  };
  return std::visit(Convert{pid}, stored);
}

}  // namespace

SimAXNodePtr SimAXNode::make() { return SimAXNodePtr(new SimAXNode()); }

SimAXNodePtr SimAXNode::set(const std::string& attribute, SimAXStored value) {
  dispatch::MutexLock guard(lock_);
  // Replaces any earlier value or failure of the attribute.
  attributes_[attribute] = Stored{AXStatus::success, std::move(value)};
  return shared_from_this();
}

SimAXNodePtr SimAXNode::fail(const std::string& attribute, AXStatus status) {
  dispatch::MutexLock guard(lock_);
  attributes_[attribute] = Stored{status, std::nullopt};
  return shared_from_this();
}

SimAXNodePtr SimAXNode::setNoValue(const std::string& attribute) {
  dispatch::MutexLock guard(lock_);
  attributes_[attribute] = Stored{AXStatus::success, std::nullopt};
  return shared_from_this();
}

SimAXNodePtr SimAXNode::unset(const std::string& attribute) {
  dispatch::MutexLock guard(lock_);
  attributes_.erase(attribute);
  return shared_from_this();
}

SimAXNodePtr SimAXNode::add(SimAXNodePtr child) {
  dispatch::MutexLock guard(lock_);
  // `operator[]` creates a default slot (attributeUnsupported, no value) for an absent attribute,
  // which the check below turns into an empty list.
  Stored& slot = attributes_["AXChildren"];
  auto* list = slot.value ? std::get_if<std::vector<SimAXNodePtr>>(&*slot.value) : nullptr;
  // A failed slot, or one holding another kind of value, is reset to an empty list, dropping what
  // it held.
  if (slot.status != AXStatus::success || !list) {
    slot = Stored{AXStatus::success, std::vector<SimAXNodePtr>{}};
    list = std::get_if<std::vector<SimAXNodePtr>>(&*slot.value);
  }
  list->push_back(std::move(child));
  return shared_from_this();
}

SimAXNode::Stored SimAXNode::get(const std::string& attribute) const {
  dispatch::MutexLock guard(lock_);
  auto it = attributes_.find(attribute);
  // An absent attribute reads as attributeUnsupported without a value.
  if (it == attributes_.end()) return Stored{};
  return it->second;
}

namespace ax {

SimAXNodePtr element(const std::string& role) {
  SimAXNodePtr node = SimAXNode::make();
  // With an empty role, AXRole stays unset and reads as attributeUnsupported.
  if (!role.empty()) node->role(role);
  return node;
}

SimAXNodePtr application() { return element("AXApplication"); }

SimAXNodePtr window(const std::string& subrole) {
  SimAXNodePtr node = element("AXWindow");
  if (!subrole.empty()) node->subrole(subrole);
  return node;
}

SimAXNodePtr tabButton(const std::string& description, bool selected) {
  return element("AXRadioButton")
      ->subrole("AXTabButton")
      ->description(description)
      ->number("AXValue", selected ? 1 : 0);
}

SimAXNodePtr webArea(const std::string& address) { return element("AXWebArea")->url(address); }

SimAXNodePtr textField(const std::string& description) {
  SimAXNodePtr node = element("AXTextField");
  if (!description.empty()) node->description(description);
  return node;
}

SimAXNodePtr nested(int levels, SimAXNodePtr leaf) {
  SimAXNodePtr node = std::move(leaf);
  // Each pass wraps the current node in a new group. Levels 2 gives group, group, leaf; 0 or a
  // negative count returns the leaf.
  for (int i = 0; i < levels; ++i) node = element("AXGroup")->children({node});
  return node;
}

}  // namespace ax

// The counter is file-wide, so this spans every simulation instance.
std::size_t SimAccessibility::liveReferences() { return liveHandles.load(); }

void SimAccessibility::setTrusted(bool trusted) {
  dispatch::MutexLock guard(lock_);
  trusted_ = trusted;
}

void SimAccessibility::setApplication(pid_t pid, SimAXNodePtr root) {
  dispatch::MutexLock guard(lock_);
  // Replaces any earlier tree; handles already given out keep pointing at the old nodes.
  applications_[pid] = std::move(root);
}

void SimAccessibility::removeApplication(pid_t pid) {
  dispatch::MutexLock guard(lock_);
  applications_.erase(pid);
}

std::size_t SimAccessibility::trustChecks() const {
  dispatch::MutexLock guard(lock_);
  return trustChecks_;
}

std::vector<pid_t> SimAccessibility::createdApplications() const {
  dispatch::MutexLock guard(lock_);
  return created_;
}

std::size_t SimAccessibility::reads() const {
  dispatch::MutexLock guard(lock_);
  std::size_t total = 0;
  for (const auto& [attribute, count] : reads_) total += count;
  return total;
}

std::size_t SimAccessibility::reads(const std::string& attribute) const {
  dispatch::MutexLock guard(lock_);
  auto it = reads_.find(attribute);
  return it == reads_.end() ? 0 : it->second;
}

// Every check is counted, whatever it answers.
bool SimAccessibility::isProcessTrusted() {
  dispatch::MutexLock guard(lock_);
  ++trustChecks_;
  return trusted_;
}

AXElement SimAccessibility::createApplication(pid_t pid) {
  SimAXNodePtr root;
  {
    dispatch::MutexLock guard(lock_);
    // Recorded even for process IDs without a tree.
    created_.push_back(pid);
    auto it = applications_.find(pid);
    if (it != applications_.end()) root = it->second;
  }
  // An application without a tree still gets an element; its reads fail.
  return std::make_shared<SimAXHandle>(root, pid);
}

AXCopyResult SimAccessibility::copyAttributeValue(const AXElement& element,
                                                  const std::string& attribute) {
  {
    dispatch::MutexLock guard(lock_);
    // Counted before the element is checked, so reads of foreign or tree-less elements count too.
    ++reads_[attribute];
  }
  // Elements no simulation made are answered with illegalArgument.
  const auto* handle = dynamic_cast<const SimAXHandle*>(element.get());
  if (!handle) return AXCopyResult{AXStatus::illegalArgument, std::nullopt};
  if (!handle->node) return AXCopyResult{AXStatus::cannotComplete, std::nullopt};
  SimAXNode::Stored stored = handle->node->get(attribute);
  AXCopyResult result{stored.status, std::nullopt};
  // The status is passed on as stored, and a value is converted only when one was stored, so
  // `setNoValue` gives success with no value.
  if (stored.value) result.value = toValue(*stored.value, handle->pid);
  return result;
}

bool SimAccessibility::equal(const AXElement& a, const AXElement& b) {
  const auto* ha = dynamic_cast<const SimAXHandle*>(a.get());
  const auto* hb = dynamic_cast<const SimAXHandle*>(b.get());
  // Elements from elsewhere compare by pointer identity.
  if (!ha || !hb) return a == b;
  // Handles naming nodes are equal only when they name the same node, whatever their process IDs.
  if (ha->node || hb->node) return ha->node == hb->node;
  return ha->pid == hb->pid;  // two elements of the same tree-less application
}

}  // namespace platform::sim
