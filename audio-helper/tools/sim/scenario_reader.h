// A value of a scenario file with its place in the file, read strictly:
// every accessor checks the type and the range of what it reads, and a
// value that is wrong throws a `ScenarioError` naming the key's path
// ("machine.devices[1].rateHz: a number from 8000 to 384000, not 1e+12").
// Absent keys take the caller's default; keys nobody reads are ignored.
//
// Threading: a value record over a JSON document the caller keeps alive;
// any thread, one at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio-helper/platform/dispatch/dispatch.h"

namespace scenario {

// A scenario that cannot be played; the message says where and why.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The longest time a scenario may name (a week): far beyond any run, and
// far within the runtime's clock.
inline constexpr double kLongestMs = 7.0 * 24 * 3600 * 1000;

struct NumberRange {
  double min;
  double max;
  bool whole = false;  // an integer
};

class ScenarioNode {
 public:
  ScenarioNode(const nlohmann::json& value, std::string path);

  const nlohmann::json& json() const { return *value_; }
  const std::string& path() const { return path_; }
  bool has(const char* key) const;

  // The member `key`; it must be an object. Absent: an empty object.
  ScenarioNode object(const char* key) const;
  // The member `key`; it must be a list. Absent: no entries.
  std::vector<ScenarioNode> list(const char* key) const;
  // The member `key`, whatever it is (null when absent).
  ScenarioNode member(const char* key) const;

  std::string text(const char* key, const std::string& fallback) const;
  // A text that must be present and not empty.
  std::string requiredText(const char* key) const;
  bool flag(const char* key, bool fallback) const;
  double number(const char* key, double fallback, NumberRange range) const;
  std::int64_t whole(const char* key, std::int64_t fallback, std::int64_t min,
                     std::int64_t max) const;
  // Milliseconds from 0 to `kLongestMs`, as the runtime's duration.
  dispatch::Duration millis(const char* key, double fallbackMs) const;

  // Throws a ScenarioError for the member `key` (or this value when null).
  [[noreturn]] void fail(const char* key, const std::string& what) const;

 private:
  std::string pathOf(const char* key) const;

  const nlohmann::json* value_;
  std::string path_;
};

}  // namespace scenario
