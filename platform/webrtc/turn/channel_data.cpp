#include "platform/webrtc/turn/channel_data.hpp"

#include "platform/webrtc/stun/message.hpp"
#include "platform/webrtc/turn/errors.hpp"

namespace webrtc::turn {

namespace {

std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::size_t padded(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

}  // namespace

bool is_channel_data(base::ByteView bytes) {
  return !bytes.empty() && (bytes[0] & 0xC0) == 0x40;
}

base::Result<ChannelData> parse_channel_data(base::ByteView bytes) {
  if (bytes.size() < 4 || !is_channel_data(bytes)) {
    return base::fail(errors::kBadChannelData, "header");
  }
  std::size_t length = read16(bytes.data() + 2);
  if (bytes.size() - 4 < length) {
    return base::fail(errors::kBadChannelData, "length beyond the message");
  }
  return ChannelData{read16(bytes.data()), bytes.subspan(4, length)};
}

base::Bytes make_channel_data(std::uint16_t channel, base::ByteView data, bool pad) {
  base::Bytes out;
  out.reserve(4 + padded(data.size()));
  out.push_back(static_cast<std::uint8_t>(channel >> 8));
  out.push_back(static_cast<std::uint8_t>(channel));
  out.push_back(static_cast<std::uint8_t>(data.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (pad) {
    out.resize(padded(out.size()), 0);
  }
  return out;
}

base::Status StreamFramer::push(base::ByteView bytes) {
  if (failed_) {
    return base::fail(errors::kStreamFraming, "framer failed before");
  }
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  if (bytes.size() > capacity_ - buffer_.size()) {
    failed_ = true;
    return base::fail(errors::kStreamFraming, "buffer ceiling");
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

base::Result<std::optional<base::Bytes>> StreamFramer::next() {
  if (failed_) {
    return base::fail(errors::kStreamFraming, "framer failed before");
  }
  base::ByteView rest = base::ByteView(buffer_).subspan(start_);
  if (rest.size() < 4) {
    return std::optional<base::Bytes>();
  }
  std::size_t size = 0;
  if ((rest[0] & 0xC0) == 0x40) {
    size = 4 + padded(read16(rest.data() + 2));  // RFC 8656 §12.5: padded on streams
  } else if ((rest[0] & 0xC0) == 0x00) {
    size = stun::kHeaderSize + read16(rest.data() + 2);
  } else {
    failed_ = true;
    return base::fail(errors::kStreamFraming, "leading bits");
  }
  if (size > capacity_) {
    failed_ = true;
    return base::fail(errors::kStreamFraming, "message beyond the ceiling");
  }
  if (rest.size() < size) {
    return std::optional<base::Bytes>();
  }
  base::Bytes message(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(size));
  start_ += size;
  return std::optional<base::Bytes>(std::move(message));
}

}  // namespace webrtc::turn
