// Feeds arbitrary text to the request decoder (as JSON) and to the output and terminal
// readers; checks that an accepted request can only yield a command line without shell syntax
// or option-like arguments where the server side could take them for options.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "src/ssh_install/lines.hpp"
#include "src/ssh_install/request.hpp"

namespace {

using namespace quillmere::ssh_install;

void check_command_line(const Request& request) {
  const std::vector<std::string> argv = ssh_command_line(request);
  const std::string& remote = argv.back();
  int separators = 0;
  for (char c : remote) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view(" ._:/-").find(c) != std::string_view::npos;
    separators += c == ';';
    if (!plain && c != ';') {
      std::abort();
    }
  }
  if (separators != 1) {
    std::abort();
  }
  if (argv[argv.size() - 2].front() == '-' || argv[argv.size() - 3] != "--") {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto json = base::parse_json_strict(text)) {
    if (auto request = decode_request(*json)) {
      check_command_line(*request);
    }
  }
  LineCollector lines;
  for (std::size_t cut = 0; cut < size; cut += 7) {
    lines.feed(base::ByteView(data + cut, std::min<std::size_t>(7, size - cut)));
  }
  (void)lines.take_rest();
  (void)classify_terminal_text(base::ByteView(data, size));
  return 0;
}
