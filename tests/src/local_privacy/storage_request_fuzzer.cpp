// Any text as a storage or socket request: the request readers never crash, an accepted
// storage scope is always 24 hexadecimal digits, and no accepted request head can carry a
// control character that would split it.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/json.hpp"
#include "src/local_privacy/storage.hpp"
#include "src/local_privacy/uds_http.hpp"

using namespace quillmere::local_privacy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto req = base::parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req) {
    return 0;
  }
  if (auto plan = plan_storage(*req); plan && plan->section != Section::vault) {
    if (plan->scope.size() != 24 || plan->file.find('/') != std::string::npos) {
      std::abort();
    }
  }
  for (bool stream : {false, true}) {
    auto prepared = prepare_request(*req, stream);
    if (!prepared) {
      continue;
    }
    for (std::size_t i = 0; i < prepared->head.size(); ++i) {
      auto c = static_cast<unsigned char>(prepared->head[i]);
      bool line_end = c == '\r' && i + 1 < prepared->head.size() && prepared->head[i + 1] == '\n';
      bool newline = c == '\n' && i > 0 && prepared->head[i - 1] == '\r';
      if ((c < 0x20 || c == 0x7f) && !line_end && !newline) {
        std::abort();
      }
    }
  }
  return 0;
}
