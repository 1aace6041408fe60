#include "platform/webrtc/ice/credentials.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/base/crypto.hpp"
#include "platform/webrtc/ice/errors.hpp"

namespace webrtc::ice {

namespace {

constexpr std::string_view kIceChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

base::Result<std::string> random_ice_chars(std::size_t count) {
  std::array<std::uint8_t, 64> random{};
  if (auto ok = base::secure_random(std::span(random).first(count)); !ok) {
    return base::fail(errors::kRandomFailed, ok.error().detail);
  }
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kIceChars[random[i] % 64]);  // 64 symbols: no bias
  }
  base::secure_wipe(random.data(), random.size());
  return out;
}

}  // namespace

base::Result<Credentials> generate_credentials() {
  auto ufrag = random_ice_chars(8);
  auto pwd = random_ice_chars(24);
  if (!ufrag || !pwd) {
    return base::fail(errors::kRandomFailed, "secure random");
  }
  return Credentials{std::move(*ufrag), std::move(*pwd)};
}

}  // namespace webrtc::ice
