// What the helper knows about the format of a default audio device: its
// transport class word, nominal sample rate and channel count. Read by the
// audio device queries, written out by the sessions snapshot.
//
// Threading: a plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct DefaultDeviceFormat {
  std::string transport;               // transport class word
  std::optional<std::int64_t> rateHz;  // nominal sample rate
  std::optional<std::int64_t> channels;

  bool operator==(const DefaultDeviceFormat&) const = default;
};
