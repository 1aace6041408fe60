// Decoding, encoding and decoding again must give the same frame and the same text; the
// encoder must accept every frame the decoder produces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/private_link/channel_frame.hpp"

using quillmere::private_link::ChannelFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = ChannelFrame::deserialize({reinterpret_cast<const char*>(data), size});
  if (!frame) {
    return 0;
  }
  auto text = frame->serialize();
  if (!text) {
    std::abort();
  }
  auto again = ChannelFrame::deserialize(base::as_text(*text));
  if (!again || !(*again == *frame)) {
    std::abort();
  }
  auto text_again = again->serialize();
  if (!text_again || *text_again != *text) {
    std::abort();
  }
  return 0;
}
