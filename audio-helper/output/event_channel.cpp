#include "audio-helper/output/event_channel.h"

#include <cmath>
#include <utility>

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

}  // namespace

std::optional<std::string> serialize(const nlohmann::json& value) {
  if (!allNumbersFinite(value)) return std::nullopt;
  std::string text;
  try {
    // Compact, UTF-8 as it stands; text that is not UTF-8 throws. Object
    // keys come out sorted at every level because nlohmann::json keeps its
    // members in a std::map.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A "/" can only stand inside a string in the dumped text; write it as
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

EventChannel::EventChannel(int fd) : writer_(fd) {}

void EventChannel::emit(const nlohmann::json& object) {
  auto line = json_text::serialize(object);
  if (!line) return;
  line->push_back('\n');
  // Failures are silent (see the header); the writer remembers a broken
  // descriptor for whoever asks `writer().broken()`.
  (void)writer_.write(*line);
}
