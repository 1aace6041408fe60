#pragma once
// Reading the dictionaries of the item calls into one plain request.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/bytes.hpp"
#include "platform/mac/keychain/cf.hpp"
#include "platform/mac/keychain/status.hpp"

namespace mac::keychain::internal {

// The keys a call accepts, as a bit set.
enum Key : std::uint32_t {
  KEY_CLASS = 1u << 0,
  KEY_SERVICE = 1u << 1,
  KEY_ACCOUNT = 1u << 2,
  KEY_ACCESSIBLE = 1u << 3,
  KEY_VALUE_DATA = 1u << 4,
  KEY_RETURN_DATA = 1u << 5,
  KEY_MATCH_LIMIT = 1u << 6,
  KEY_USE_AUTHENTICATION_UI = 1u << 7,
};

struct ItemRequest {
  std::optional<std::string> item_class;
  std::optional<std::string> service;
  std::optional<std::string> account;
  std::optional<std::string> accessible;
  std::optional<base::Bytes> data;
  bool return_data = false;
};

// Fills `out` from `dict`. STATUS_PARAM for a key outside `allowed`, a value of the wrong type
// or an unknown constant (class, accessibility, match limit, authentication UI).
OSStatus read_request(const cf::Dictionary& dict, std::uint32_t allowed, ItemRequest& out);

}  // namespace mac::keychain::internal
