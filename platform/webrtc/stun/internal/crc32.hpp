#pragma once
// CRC-32 (ISO-HDLC, polynomial 0xEDB88320 reflected), the checksum under STUN's FINGERPRINT.

#include <cstdint>

#include "platform/base/bytes.hpp"

namespace webrtc::stun::internal {

std::uint32_t crc32(base::ByteView data);

}  // namespace webrtc::stun::internal
