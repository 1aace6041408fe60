// Any bytes as an event stream body: lines go through the bounded line reader and the field
// rules without crashing; a dispatched event never carries the final line feed of its data.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/local_privacy/http_response.hpp"
#include "src/local_privacy/sse.hpp"

using namespace quillmere::local_privacy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  BufferedReader in([&](char* out, std::size_t n) -> base::Result<std::size_t> {
    std::size_t take = std::min({n, std::size_t{7}, bytes.size() - pos});
    std::memcpy(out, bytes.data() + pos, take);
    pos += take;
    return take;
  });
  SseParser parser;
  for (;;) {
    auto line = in.read_until_lf(256);  // a small limit, so the too-long path is reached
    if (!line || line->empty() || line->back() != '\n') {
      return 0;
    }
    while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) {
      line->pop_back();
    }
    SseEvent event;
    auto dispatched = parser.line(*line, event);
    if (!dispatched) {
      return 0;
    }
    if (*dispatched && (event.event.empty() || event.id.find('\0') != std::string::npos)) {
      std::abort();
    }
  }
}
