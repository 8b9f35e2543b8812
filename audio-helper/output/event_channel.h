// JSON Lines on a descriptor: one compact object per line, keys sorted at
// every level, "/" written as "\/", non-ASCII as UTF-8. An object that JSON
// cannot hold (a non-finite number, text that is not UTF-8) is dropped.
//
// A capture's channel is spooled: lines go whole into a bounded queue that a
// thread of its own writes (`DrainingWriter`), so a reader that stops
// reading never holds up the queue that sends an event. When it stalls, the
// periodic events ("heartbeat", "levels") are the first to go: they are
// refused once `kPeriodicBytes` wait, the state events only at the bound.
// Tests may also use a direct channel, which writes on the caller's thread.
//
// Threading: any thread; each line is written atomically.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio-helper/output/draining_writer.h"
#include "audio-helper/output/fd_writer.h"

class EventChannel {
 public:
  static constexpr std::size_t kSpoolBytes = 1 << 20;
  static constexpr std::size_t kPeriodicBytes = 64 << 10;

  enum class Delivery {
    sent,        // written, or queued to be
    unwritable,  // JSON cannot hold it
    dropped,     // refused by a full queue or a failed descriptor
  };

  // Direct.
  explicit EventChannel(int fd);
  // Spooled; `followReader` as in DrainingWriter, each line then waiting
  // for the reader to take it (a reader that reads sees every event by the
  // time the helper's clock moves on).
  EventChannel(int fd, bool followReader);

  // Writes `object` as one line.
  Delivery emit(const nlohmann::json& object);

  // Spooled: waits for the queue (see DrainingWriter::drain) and returns the
  // number of lines that were not written whole. Direct: 0.
  std::size_t finish(std::chrono::nanoseconds patience);

  static bool isPeriodic(const nlohmann::json& object);

  const FDWriter& writer() const { return spool_ ? spool_->writer() : direct_; }

 private:
  FDWriter direct_;
  std::unique_ptr<DrainingWriter> spool_;
};

namespace json_text {

// The serialised form of `value` without the line feed, or nothing when JSON
// cannot hold it. Shared by every writer of JSON lines in the helper.
std::optional<std::string> serialize(const nlohmann::json& value);

}  // namespace json_text
