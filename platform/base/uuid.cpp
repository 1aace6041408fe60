#include "platform/base/uuid.hpp"

#include "platform/base/crypto.hpp"
#include "platform/base/errors.hpp"
#include "platform/base/hex.hpp"

namespace base {
namespace {

constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};

bool is_hyphen_position(std::size_t i) {
  for (std::size_t h : kHyphens) {
    if (h == i) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) {
    return fail(errors::kInvalidUuid, "not 36 characters");
  }
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') {
        return fail(errors::kInvalidUuid, "hyphen expected");
      }
      continue;
    }
    digits += text[i];
  }
  auto bytes = hex_decode(digits);
  if (!bytes) {
    return fail(errors::kInvalidUuid, "not a hexadecimal digit");
  }
  Uuid out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::string format_uuid(const Uuid& uuid) {
  const std::string hex = hex_lower(uuid);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

bool is_valid_uuid_v4(std::string_view text) {
  auto uuid = parse_uuid(text);
  return uuid && ((*uuid)[6] >> 4) == 4;
}

Result<std::string> generate_uuid_v4() {
  Uuid uuid{};
  if (auto ok = secure_random(uuid); !ok) {
    return fail(ok.error());
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return format_uuid(uuid);
}

}  // namespace base
