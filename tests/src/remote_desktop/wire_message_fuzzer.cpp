// A frame that decodes must encode again (unless its display scale overflowed to infinity or
// the re-encoded frame outgrew the limit) and decode to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/remote_desktop/wire_message.hpp"

using quillmere::remote_desktop::wire::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = Message::decode({reinterpret_cast<const char*>(data), size});
  if (!message) {
    return 0;
  }
  auto text = Message::encode(*message);
  if (!text) {
    if (text.error().code != "invalid_display" && text.error().code != "frame_too_large") {
      std::abort();
    }
    return 0;
  }
  auto again = Message::decode(base::as_text(*text));
  if (!again || !(*again == *message)) {
    std::abort();
  }
  return 0;
}
