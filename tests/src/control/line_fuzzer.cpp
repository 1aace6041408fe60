// Request lines and JavaScript replies from outside: parsing, field checks, reply shaping and
// framing must never crash and must keep every frame within its limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "src/control/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace proto = quillmere::control::protocol;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = proto::parse_line(line);
  if (auto* request = std::get_if<proto::Request>(&parsed)) {
    (void)proto::method_of(*request);
    (void)proto::timeout_of(*request);
    const std::string frame = proto::encode_frame(request->id, proto::failure("busy"));
    if (frame.size() > proto::kMaxFrame + 1 || frame.back() != '\n') {
      std::abort();
    }
  }
  auto reply = base::parse_json_strict(line);
  if (reply) {
    const base::Json normalized = proto::normalize(*reply);
    if (!normalized.contains("ok") ||
        proto::encode_frame(nullptr, normalized).size() > proto::kMaxFrame + 1) {
      std::abort();
    }
  }
  return 0;
}
