#include "audio-helper/output/event_channel.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "audio-helper/output/key_order.h"

namespace json_text {
namespace {

// False when `value` holds a number JSON has no text for. The writer of
// nlohmann-json would print such a number as null; we refuse it instead.
bool allNumbersFinite(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& member : value) {
        if (!allNumbersFinite(member)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Compact, UTF-8 as it stands; text that is not UTF-8 throws. Object members
// are written in the platform writer's key order, not in the byte order in
// which nlohmann::json keeps them.
void writeValue(const nlohmann::json& value, std::string& out) {
  const auto strict = nlohmann::json::error_handler_t::strict;
  if (value.is_object()) {
    std::vector<nlohmann::json::const_iterator> members;
    members.reserve(value.size());
    for (auto it = value.cbegin(); it != value.cend(); ++it) members.push_back(it);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return keyBefore(a.key(), b.key()); });
    out.push_back('{');
    for (const auto& member : members) {
      if (member != members.front()) out.push_back(',');
      out += nlohmann::json(member.key()).dump(-1, ' ', false, strict);
      out.push_back(':');
      writeValue(member.value(), out);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.push_back(',');
      writeValue(value[i], out);
    }
    out.push_back(']');
  } else {
    out += value.dump(-1, ' ', false, strict);
  }
}

}  // namespace

std::optional<std::string> serialize(const nlohmann::json& value) {
  if (!allNumbersFinite(value)) return std::nullopt;
  std::string text;
  try {
    writeValue(value, text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A "/" can only stand inside a string in the written text; write it as
  // "\/" like the platform's JSON writer does.
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

}  // namespace json_text

EventChannel::EventChannel(int fd) : direct_(fd) {}

EventChannel::EventChannel(int fd, bool followReader)
    : direct_(fd),
      spool_(std::make_unique<DrainingWriter>(
          fd, DrainingWriter::Settings{kSpoolBytes, followReader, 0})) {}

bool EventChannel::isPeriodic(const nlohmann::json& object) {
  const auto ev = object.find("ev");
  return ev != object.end() && (*ev == "heartbeat" || *ev == "levels");
}

EventChannel::Delivery EventChannel::emit(const nlohmann::json& object) {
  auto line = json_text::serialize(object);
  if (!line) return Delivery::unwritable;
  line->push_back('\n');
  // The writer remembers a broken descriptor for whoever asks
  // `writer().broken()`.
  const bool sent = spool_ ? spool_->offer(std::move(*line), {},
                                           isPeriodic(object) ? kPeriodicBytes : kSpoolBytes)
                           : direct_.write(*line);
  return sent ? Delivery::sent : Delivery::dropped;
}

std::size_t EventChannel::finish(std::chrono::nanoseconds patience) {
  return spool_ ? spool_->drain(patience).size() : 0;
}
