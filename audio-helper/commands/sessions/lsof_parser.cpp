/*
 * Walks the lsof text one line at a time and acts on the first character of each line. A p line
 * starts a new process, an f line starts a new file, and t, P and n lines set the current file's
 * type, protocol and name. Each p line, each f line and the end of the text flush the file
 * gathered so far, so the fields of one file may arrive in any order.
 */
#include "audio-helper/commands/sessions/lsof_parser.h"

#include <optional>
#include <string>

#include "audio-helper/commands/sessions/text_number.h"

namespace LsofParser {

std::map<std::int32_t, std::vector<UdpSocket>> parse(std::string_view text) {
  std::map<std::int32_t, std::vector<UdpSocket>> result;
  std::optional<std::int32_t> pid;
  std::string family;
  std::string protocol;
  std::optional<std::string> name;

  // Records the file read so far when it is a UDP socket of a known process,
  // then forgets the file (but not the process).
  auto flush = [&] {
    if (pid && name && protocol == "UDP") {
      UdpSocket socket;
      socket.family = family;
      // Only the text between the first and second arrow becomes the remote address, so "a->b->c"
      // gives local "a" and remote "b". Without an arrow, the whole name is local.
      const std::size_t arrow = name->find("->");
      socket.local = name->substr(0, arrow);
      if (arrow != std::string::npos) {
        const std::size_t from = arrow + 2;
        const std::size_t next = name->find("->", from);
        socket.remote = name->substr(from, next == std::string::npos ? next : next - from);
      }
      result[*pid].push_back(std::move(socket));
    }
    family.clear();
    protocol.clear();
    name.reset();
  };

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;

    const std::string_view value = line.substr(1);
    switch (line.front()) {
      case 'p':
        flush();
        // A pid that does not parse clears the process, so its files are dropped until the next
        // valid p line.
        pid = parseInt32(value);
        break;
      case 'f':
        flush();
        break;
      case 't':
        family = (value == "IPv4" || value == "IPv6") ? std::string(value) : std::string();
        break;
      case 'P':
        protocol = std::string(value);
        break;
      case 'n':
        name = std::string(value);
        break;
      default:
        break;
    }
  }
  flush();
  return result;
}

}  // namespace LsofParser
