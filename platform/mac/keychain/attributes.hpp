#pragma once
// Dictionary keys and constant values of the item calls, as strings (the platform's constants
// are strings too). Only generic-password items exist in this store.

#include "platform/mac/keychain/cf.hpp"

namespace mac::keychain {

// Keys.
inline const cf::String SEC_CLASS{"class"};
inline const cf::String SEC_ATTR_SERVICE{"service"};
inline const cf::String SEC_ATTR_ACCOUNT{"account"};
inline const cf::String SEC_ATTR_ACCESSIBLE{"accessible"};
inline const cf::String SEC_VALUE_DATA{"value-data"};
inline const cf::String SEC_RETURN_DATA{"return-data"};
inline const cf::String SEC_MATCH_LIMIT{"match-limit"};
inline const cf::String SEC_USE_AUTHENTICATION_UI{"use-authentication-ui"};

// Values of SEC_CLASS.
inline const cf::String SEC_CLASS_GENERIC_PASSWORD{"generic-password"};

// Values of SEC_ATTR_ACCESSIBLE. An item added without one is "when unlocked".
inline const cf::String SEC_ATTR_ACCESSIBLE_WHEN_UNLOCKED{"when-unlocked"};
inline const cf::String SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK{"after-first-unlock"};
inline const cf::String SEC_ATTR_ACCESSIBLE_WHEN_UNLOCKED_THIS_DEVICE_ONLY{
    "when-unlocked-this-device-only"};
inline const cf::String SEC_ATTR_ACCESSIBLE_AFTER_FIRST_UNLOCK_THIS_DEVICE_ONLY{
    "after-first-unlock-this-device-only"};

// Values of SEC_MATCH_LIMIT: only single matches are modelled.
inline const cf::String SEC_MATCH_LIMIT_ONE{"match-limit-one"};

// Values of SEC_USE_AUTHENTICATION_UI: "fail" answers STATUS_INTERACTION_NOT_ALLOWED where a
// prompt would be needed; the store never prompts, so every value behaves so.
inline const cf::String SEC_USE_AUTHENTICATION_UI_ALLOW{"authentication-ui-allow"};
inline const cf::String SEC_USE_AUTHENTICATION_UI_FAIL{"authentication-ui-fail"};

}  // namespace mac::keychain
