#include "platform/webrtc/rtp/packet.hpp"

#include <algorithm>

#include "platform/webrtc/rtp/errors.hpp"
#include "platform/webrtc/rtp/internal/bytes_io.hpp"

namespace webrtc::rtp {

using internal::get16;
using internal::get32;
using internal::put16;
using internal::put32;
using internal::put8;

namespace {

constexpr std::uint16_t kOneByteProfile = 0xBEDE;
constexpr std::uint16_t kTwoByteProfileMask = 0xFFF0;  // 0x100 + 4 "appbits" (RFC 8285 §4.3)
constexpr std::uint16_t kTwoByteProfile = 0x1000;

base::Error bad(base::ErrorCode code, std::string detail) {
  return base::Error{code, std::move(detail)};
}

// RFC 8285 §4.2/§4.3: elements until the block ends; zero bytes are padding. In the one-byte
// form id 15 ends parsing of the block.
base::Result<std::vector<HeaderExtension>> parse_extensions(std::uint16_t profile,
                                                            base::ByteView block) {
  std::vector<HeaderExtension> out;
  const bool one_byte = profile == kOneByteProfile;
  if (!one_byte && (profile & kTwoByteProfileMask) != kTwoByteProfile) {
    return out;
  }
  std::size_t at = 0;
  while (at < block.size()) {
    if (block[at] == 0) {
      ++at;
      continue;
    }
    std::uint8_t id = 0;
    std::size_t length = 0;
    if (one_byte) {
      id = block[at] >> 4;
      length = (block[at] & 0x0f) + 1U;
      if (id == 15) {
        break;
      }
      at += 1;
    } else {
      if (at + 2 > block.size()) {
        return base::fail(bad(errors::kBadPacket, "extension element"));
      }
      id = block[at];
      length = block[at + 1];
      at += 2;
    }
    if (at + length > block.size()) {
      return base::fail(bad(errors::kBadPacket, "extension element overruns its block"));
    }
    out.push_back({id, base::Bytes(block.begin() + static_cast<std::ptrdiff_t>(at),
                                   block.begin() + static_cast<std::ptrdiff_t>(at + length))});
    at += length;
  }
  return out;
}

}  // namespace

const base::Bytes* RtpPacket::extension(std::uint8_t id) const {
  for (const auto& e : extensions) {
    if (e.id == id) {
      return &e.data;
    }
  }
  return nullptr;
}

base::Result<RtpPacket> parse_rtp(base::ByteView b) {
  if (b.size() < 12) {
    return base::fail(bad(errors::kTooShort, "RTP header"));
  }
  if ((b[0] >> 6) != 2) {
    return base::fail(bad(errors::kBadVersion, "RTP version"));
  }
  RtpPacket p;
  p.marker = (b[1] & 0x80) != 0;
  p.payload_type = b[1] & 0x7f;
  p.sequence = get16(b, 2);
  p.timestamp = get32(b, 4);
  p.ssrc = get32(b, 8);
  std::size_t at = 12;
  const std::size_t csrc_count = b[0] & 0x0f;
  if (b.size() < at + 4 * csrc_count) {
    return base::fail(bad(errors::kTooShort, "CSRC list"));
  }
  for (std::size_t i = 0; i < csrc_count; ++i, at += 4) {
    p.csrcs.push_back(get32(b, at));
  }
  if ((b[0] & 0x10) != 0) {
    if (b.size() < at + 4) {
      return base::fail(bad(errors::kTooShort, "extension header"));
    }
    const std::uint16_t profile = get16(b, at);
    const std::size_t length = 4 * std::size_t{get16(b, at + 2)};
    at += 4;
    if (b.size() < at + length) {
      return base::fail(bad(errors::kTooShort, "extension block"));
    }
    auto ext = parse_extensions(profile, b.subspan(at, length));
    if (!ext) {
      return base::fail(std::move(ext.error()));
    }
    p.extensions = std::move(*ext);
    at += length;
  }
  std::size_t end = b.size();
  if ((b[0] & 0x20) != 0) {
    const std::uint8_t pad = b[end - 1];
    if (pad == 0 || pad > end - at) {
      return base::fail(bad(errors::kBadPacket, "padding length"));
    }
    p.padding = pad;
    end -= pad;
  }
  p.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                   b.begin() + static_cast<std::ptrdiff_t>(end));
  return p;
}

namespace {

base::Status write_extensions(const std::vector<HeaderExtension>& exts, base::Bytes& out) {
  const bool one_byte = std::all_of(exts.begin(), exts.end(), [](const HeaderExtension& e) {
    return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
  });
  const std::size_t start = out.size();
  put16(out, one_byte ? kOneByteProfile : kTwoByteProfile);
  put16(out, 0);
  for (const HeaderExtension& e : exts) {
    if (e.id == 0 || e.data.size() > 255) {
      return base::fail(bad(errors::kBadPacket, "extension id or length"));
    }
    if (one_byte) {
      put8(out, (e.id << 4) | (e.data.size() - 1));
    } else {
      put8(out, e.id);
      put8(out, e.data.size());
    }
    out.insert(out.end(), e.data.begin(), e.data.end());
  }
  while ((out.size() - start) % 4 != 0) {
    out.push_back(0);
  }
  if ((out.size() - start - 4) / 4 > 0xffff) {
    return base::fail(bad(errors::kTooLarge, "header extension block"));
  }
  internal::set16(out, start + 2, (out.size() - start - 4) / 4);
  return {};
}

}  // namespace

base::Result<base::Bytes> serialize_rtp(const RtpPacket& p) {
  if (p.csrcs.size() > 15 || p.payload_type > 127) {
    return base::fail(bad(errors::kBadPacket, "CSRC count or payload type"));
  }
  base::Bytes out;
  out.reserve(12 + 4 * p.csrcs.size() + p.payload.size() + p.padding + 64);
  put8(out, 0x80 | (p.padding > 0 ? 0x20 : 0) | (p.extensions.empty() ? 0 : 0x10) | p.csrcs.size());
  put8(out, (p.marker ? 0x80 : 0) | p.payload_type);
  put16(out, p.sequence);
  put32(out, p.timestamp);
  put32(out, p.ssrc);
  for (std::uint32_t c : p.csrcs) {
    put32(out, c);
  }
  if (!p.extensions.empty()) {
    auto status = write_extensions(p.extensions, out);
    if (!status) {
      return base::fail(std::move(status.error()));
    }
  }
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  if (p.padding > 0) {
    out.insert(out.end(), p.padding - 1U, 0);
    out.push_back(p.padding);
  }
  return out;
}

bool looks_like_rtcp(base::ByteView bytes) {
  return bytes.size() >= 2 && bytes[1] >= 192 && bytes[1] <= 223;
}

}  // namespace webrtc::rtp
