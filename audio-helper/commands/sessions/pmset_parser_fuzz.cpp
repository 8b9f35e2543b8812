// Feeds arbitrary bytes to the pmset parser: it must never crash, and every
// assertion it yields must come from a header line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio-helper/commands/sessions/pmset_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Assertion& a : PmsetParser::parse(text)) {
    if (a.token.size() < 3 || a.token.compare(0, 2, "0x") != 0) std::abort();
    if (text.find(a.token) == std::string_view::npos) std::abort();
    if (a.type.empty()) std::abort();
  }
  return 0;
}
