// Feeds arbitrary bytes to the lsof parser: it must never crash, and every
// socket it yields must carry a family the parser knows and a local address
// taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio-helper/commands/sessions/lsof_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [pid, sockets] : LsofParser::parse(text)) {
    if (sockets.empty()) std::abort();
    for (const UdpSocket& s : sockets) {
      if (!s.family.empty() && s.family != "IPv4" && s.family != "IPv6") std::abort();
      if (text.find(s.local) == std::string_view::npos) std::abort();
    }
  }
  return 0;
}
