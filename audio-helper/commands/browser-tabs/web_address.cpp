#include "audio-helper/commands/browser-tabs/web_address.h"

#include <uriparser/Uri.h>

namespace web_address {

namespace {

// One parsed address; the parser's ranges point into the caller's text,
// which must outlive it.
class ParsedUri {
 public:
  explicit ParsedUri(std::string_view text) {
    if (text.empty()) return;  // no address at all
    const char* errorPos = nullptr;
    ok_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(), &errorPos) ==
          URI_SUCCESS;
  }
  ~ParsedUri() {
    if (ok_) uriFreeUriMembersA(&uri_);
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  bool ok() const { return ok_; }
  const UriUriA& uri() const { return uri_; }

 private:
  UriUriA uri_{};
  bool ok_ = false;
};

std::optional<std::string> text(const UriTextRangeA& range) {
  if (range.first == nullptr) return std::nullopt;
  return std::string(range.first, range.afterLast);
}

}  // namespace

std::optional<Parts> parse(std::string_view address) {
  ParsedUri parsed(address);
  if (!parsed.ok()) return std::nullopt;
  Parts parts;
  parts.scheme = text(parsed.uri().scheme);
  parts.host = text(parsed.uri().hostText);
  if (parts.host && parts.host->empty()) parts.host.reset();
  return parts;
}

std::optional<std::string> withoutQueryAndFragment(std::string_view address) {
  ParsedUri parsed(address);
  if (!parsed.ok()) return std::nullopt;
  // The query begins after its "?", the fragment after its "#"; the first
  // of the two present marks where the kept part ends.
  const char* end = address.data() + address.size();
  if (parsed.uri().fragment.first != nullptr) end = parsed.uri().fragment.first - 1;
  if (parsed.uri().query.first != nullptr) end = parsed.uri().query.first - 1;
  return std::string(address.data(), end);
}

}  // namespace web_address
