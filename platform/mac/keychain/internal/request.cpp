#include "platform/mac/keychain/internal/request.hpp"

#include <algorithm>
#include <array>

#include "platform/mac/keychain/attributes.hpp"

namespace mac::keychain::internal {
namespace {

using String = cf::String;

const String* as_string(const cf::Value& v) {
  return std::get_if<String>(&v);
}

bool is_accessibility(const String& s) {
  return s == SEC_ATTR_ACCESSIBLE_WHEN_UNLOCKED || s == SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK ||
         s == SEC_ATTR_ACCESSIBLE_WHEN_UNLOCKED_THIS_DEVICE_ONLY ||
         s == SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY;
}

// Reads one pair; false for a bad value.
bool read_pair(Key key, const cf::Value& value, ItemRequest& out) {
  const String* text = std::get_if<String>(&value);
  switch (key) {
    case KEY_CLASS:
      if (text == nullptr || *text != SEC_CLASS_GENERIC_PASSWORD) {
        return false;
      }
      out.item_class = text->utf8;
      return true;
    case KEY_SERVICE:
    case KEY_ACCOUNT:
      if (text == nullptr) {
        return false;
      }
      (key == KEY_SERVICE ? out.service : out.account) = text->utf8;
      return true;
    case KEY_ACCESSIBLE:
      if (text == nullptr || !is_accessibility(*text)) {
        return false;
      }
      out.accessible = text->utf8;
      return true;
    case KEY_VALUE_DATA:
      if (const auto* data = std::get_if<cf::Data>(&value)) {
        out.data = data->bytes;
        return true;
      }
      return false;
    case KEY_RETURN_DATA:
      if (const auto* flag = std::get_if<cf::Boolean>(&value)) {
        out.return_data = flag->value;
        return true;
      }
      return false;
    case KEY_MATCH_LIMIT:
      return text != nullptr && *text == SEC_MATCH_LIMIT_ONE;
    case KEY_USE_AUTHENTICATION_UI:
      return text != nullptr &&
             (*text == SEC_USE_AUTHENTICATION_UI_FAIL || *text == SEC_USE_AUTHENTICATION_UI_ALLOW);
  }
  return false;
}

}  // namespace

OSStatus read_request(const cf::Dictionary& dict, std::uint32_t allowed, ItemRequest& out) {
  static const std::array<std::pair<const String*, Key>, 8> keys{{
      {&SEC_CLASS, KEY_CLASS},
      {&SEC_ATTR_SERVICE, KEY_SERVICE},
      {&SEC_ATTR_ACCOUNT, KEY_ACCOUNT},
      {&SEC_ATTR_ACCESSIBLE, KEY_ACCESSIBLE},
      {&SEC_VALUE_DATA, KEY_VALUE_DATA},
      {&SEC_RETURN_DATA, KEY_RETURN_DATA},
      {&SEC_MATCH_LIMIT, KEY_MATCH_LIMIT},
      {&SEC_USE_AUTHENTICATION_UI, KEY_USE_AUTHENTICATION_UI},
  }};
  for (const auto& [k, v] : dict.pairs()) {
    const String* name = as_string(k);
    const auto* known = std::find_if(keys.begin(), keys.end(),
                                     [&](const auto& entry) { return *entry.first == *name; });
    if (known == keys.end() || (allowed & known->second) == 0 ||
        !read_pair(known->second, v, out)) {
      return STATUS_PARAM;
    }
  }
  return STATUS_SUCCESS;
}

}  // namespace mac::keychain::internal
