/*
 * Reads scenario values strictly: each accessor looks up a key in the wrapped JSON object, checks
 * its type and range, and returns it, returns the caller's fallback when the key is absent, or
 * throws a `ScenarioError`. `member`, `object` and `list` return child nodes whose paths extend
 * this one's, such as "machine.devices[1]". An error deep in the file therefore names its full
 * place.
 */
#include "audio-helper/tools/sim/scenario_reader.h"

#include <cmath>
#include <sstream>
#include <utility>

namespace scenario {

namespace {

// A static null, so a node for a missing key still refers to JSON that outlives it.
const nlohmann::json& absent() {
  static const nlohmann::json null;
  return null;
}

// Default stream formatting: 384000 prints as "384000", but 1e12 prints as "1e+12".
std::string shown(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// What a value is, for a message: a short scalar itself, else its type
// (a list or object is never written out: it may nest without end).
std::string described(const nlohmann::json& value) {
  if (value.is_structured()) return std::string("an ") + value.type_name();
  // The replace handler keeps a string with invalid UTF-8 from throwing while the error message is
  // being built.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text.size() <= 40 ? text : std::string("a long ") + value.type_name();
}

}  // namespace

ScenarioNode::ScenarioNode(const nlohmann::json& value, std::string path)
    : value_(&value), path_(std::move(path)) {}

bool ScenarioNode::has(const char* key) const {
  // A list or scalar has no keys, so reading any key from one gives the fallback rather than an
  // error.
  return value_->is_object() && value_->contains(key);
}

std::string ScenarioNode::pathOf(const char* key) const {
  // A null key names this node itself; the root's empty path is called "the scenario".
  if (key == nullptr) return path_.empty() ? "the scenario" : path_;
  return path_.empty() ? key : path_ + "." + key;
}

void ScenarioNode::fail(const char* key, const std::string& what) const {
  throw ScenarioError(pathOf(key) + ": " + what);
}

ScenarioNode ScenarioNode::member(const char* key) const {
  return ScenarioNode(has(key) ? (*value_)[key] : absent(), pathOf(key));
}

ScenarioNode ScenarioNode::object(const char* key) const {
  // An absent object becomes this empty one, so every lookup inside it falls back to the caller's
  // default.
  static const nlohmann::json empty = nlohmann::json::object();
  if (!has(key)) return ScenarioNode(empty, pathOf(key));
  const ScenarioNode found = member(key);
  if (!found.json().is_object()) fail(key, "an object, not " + described(found.json()));
  return found;
}

std::vector<ScenarioNode> ScenarioNode::list(const char* key) const {
  std::vector<ScenarioNode> entries;
  if (!has(key)) return entries;
  const nlohmann::json& found = (*value_)[key];
  if (!found.is_array()) fail(key, "a list, not " + described(found));
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Each entry's path carries its index, e.g. "timeline[2]".
    entries.emplace_back(found[i], pathOf(key) + "[" + std::to_string(i) + "]");
  }
  return entries;
}

std::string ScenarioNode::text(const char* key, const std::string& fallback) const {
  if (!has(key)) return fallback;
  const nlohmann::json& found = (*value_)[key];
  if (!found.is_string()) fail(key, "a text, not " + described(found));
  return found.get<std::string>();
}

std::string ScenarioNode::requiredText(const char* key) const {
  // The empty fallback makes an absent key and an empty text fail alike.
  const std::string found = text(key, "");
  if (found.empty()) fail(key, "required, a text that is not empty");
  return found;
}

bool ScenarioNode::flag(const char* key, bool fallback) const {
  if (!has(key)) return fallback;
  const nlohmann::json& found = (*value_)[key];
  if (!found.is_boolean()) fail(key, "true or false, not " + described(found));
  return found.get<bool>();
}

double ScenarioNode::number(const char* key, double fallback, NumberRange range) const {
  const std::string wanted = std::string(range.whole ? "a whole number" : "a number") + " from " +
                             shown(range.min) + " to " + shown(range.max);
  if (!has(key)) return fallback;
  const nlohmann::json& found = (*value_)[key];
  if (!found.is_number()) fail(key, wanted + ", not " + described(found));
  const double value = found.get<double>();
  // A number out of range fails, and so does a fraction where a whole number is wanted: 2.5 fails
  // because floor(2.5) is 2.
  if (!(value >= range.min && value <= range.max) || (range.whole && std::floor(value) != value)) {
    fail(key, wanted + ", not " + described(found));
  }
  return value;
}

std::int64_t ScenarioNode::whole(const char* key, std::int64_t fallback, std::int64_t min,
                                 std::int64_t max) const {
  const NumberRange range{static_cast<double>(min), static_cast<double>(max), true};
  return static_cast<std::int64_t>(number(key, static_cast<double>(fallback), range));
}

dispatch::Duration ScenarioNode::millis(const char* key, double fallbackMs) const {
  // `duration_cast` truncates any part smaller than the runtime's duration tick.
  const double ms = number(key, fallbackMs, {0, kLongestMs});
  return std::chrono::duration_cast<dispatch::Duration>(
      std::chrono::duration<double, std::milli>(ms));
}

}  // namespace scenario
