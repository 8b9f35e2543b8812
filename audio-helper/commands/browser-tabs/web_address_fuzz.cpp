// Addresses come from other applications' windows: any bytes must parse
// without fault, and the address without query and fragment must be a
// prefix of the address that still parses, with the same scheme and host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio-helper/commands/browser-tabs/web_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parts = web_address::parse(text);
  const auto cut = web_address::withoutQueryAndFragment(text);
  if (parts.has_value() != cut.has_value()) std::abort();
  if (!cut) return 0;
  if (text.substr(0, cut->size()) != *cut) std::abort();
  if (cut->find_first_of("?#") != std::string_view::npos) std::abort();
  if (cut->empty()) return 0;  // "#x" or "?x" alone: no address is left
  const auto again = web_address::parse(*cut);
  if (!again || again->scheme != parts->scheme || again->host != parts->host) std::abort();
  if (parts->host && parts->host->empty()) std::abort();
  return 0;
}
