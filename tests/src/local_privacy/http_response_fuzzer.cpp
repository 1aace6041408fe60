// Any bytes as a response from the helper's socket, delivered in pieces of varying size: the
// readers never crash, never pass their limits, and a counted body is exactly its length.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "src/local_privacy/http_response.hpp"

using namespace quillmere::local_privacy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  std::size_t step = size > 0 ? (data[0] % 17) + 1 : 1;
  BufferedReader in([&](char* out, std::size_t n) -> base::Result<std::size_t> {
    std::size_t take = std::min({n, step, bytes.size() - pos});
    std::memcpy(out, bytes.data() + pos, take);
    pos += take;
    return take;
  });
  auto head = read_head(in);
  if (!head) {
    return 0;
  }
  if (head->headers.size() > kMaxHeaderLines) {
    std::abort();
  }
  auto body = Body::open(*head, in);
  if (!body) {
    return 0;
  }
  constexpr std::size_t kLimit = 1 << 16;
  auto text = read_body(*body, kLimit);
  if (text && text->size() > kLimit) {
    std::abort();
  }
  auto length = head->headers.find("content-length");
  bool chunked = head->headers.count("transfer-encoding") != 0;
  if (text && !chunked && length != head->headers.end()) {
    std::uint64_t expected = 0;
    std::from_chars(length->second.data(), length->second.data() + length->second.size(), expected);
    if (text->size() != expected) {
      std::abort();
    }
  }
  return 0;
}
