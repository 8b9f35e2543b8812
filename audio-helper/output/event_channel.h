// JSON Lines on a descriptor: one compact object per line, keys sorted at
// every level, "/" written as "\/", non-ASCII as UTF-8. An object that JSON
// cannot hold (a non-finite number, text that is not UTF-8) is dropped.
//
// Threading: any thread; each line is written atomically.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio-helper/output/fd_writer.h"

class EventChannel {
 public:
  explicit EventChannel(int fd);

  // Writes `object` as one line; failures are silent.
  void emit(const nlohmann::json& object);

  FDWriter& writer() { return writer_; }

 private:
  FDWriter writer_;
};

namespace json_text {

// The serialised form of `value` without the line feed, or nothing when JSON
// cannot hold it. Shared by every writer of JSON lines in the helper.
std::optional<std::string> serialize(const nlohmann::json& value);

}  // namespace json_text
