// Arbitrary peer input events run through injection against a recording sink.
#include <cstring>

#include "src/remote_desktop/host/input/input.hpp"

using namespace quillmere::remote_desktop;

namespace {

float take_float(const std::uint8_t*& data, std::size_t& size) {
  float value = 0;
  if (size >= sizeof value) {
    std::memcpy(&value, data, sizeof value);
    data += sizeof value;
    size -= sizeof value;
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto sink = [] {
    auto s = std::make_shared<mac::cg_event::RecordingSink>();
    mac::cg_event::set_event_sink(s);
    return s;
  }();
  static host::input::Input input;
  if (size < 1) {
    return 0;
  }
  const std::uint8_t kind = *data++;
  --size;
  InputEvent event;
  const float a = take_float(data, size);
  const float b = take_float(data, size);
  switch (kind % 6) {
    case 0:
      event = PointerMove{a, b};
      break;
    case 1:
      event = Button{static_cast<MouseButton>(kind / 6 % 3), (kind & 0x80) != 0, a, b};
      break;
    case 2:
      event = Scroll{a, b, (kind & 0x80) != 0};
      break;
    case 3: {
      std::uint32_t code = 0, flags = 0;
      std::memcpy(&code, &a, sizeof code);
      std::memcpy(&flags, &b, sizeof flags);
      event = Key{static_cast<std::uint16_t>(code % 160), (kind & 0x80) != 0, flags};
      break;
    }
    case 4:
      event = Text{std::string(reinterpret_cast<const char*>(data), size)};
      break;
    default:
      event = ReleaseAll{};
  }
  (void)host::input::inject(input, {0, 0, 1440, 900}, event, host::input::Clock::now());
  sink->clear();
  return 0;
}
