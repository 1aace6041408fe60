#pragma once
// Keychain result codes. The numbers are the platform's, so callers that print "...:{status}"
// show what the real keychain would have answered.

#include <cstdint>

namespace mac::keychain {

using OSStatus = std::int32_t;

inline constexpr OSStatus STATUS_SUCCESS = 0;
// Function not implemented: an operation the stand-in does not model.
inline constexpr OSStatus STATUS_UNIMPLEMENTED = -4;
// I/O error: the item database could not be read or written (busy past the timeout included).
inline constexpr OSStatus STATUS_IO = -36;
// Bad parameter: an unknown key, a value of the wrong type, a missing class.
inline constexpr OSStatus STATUS_PARAM = -50;
// Authorisation failure: an access list that does not name the caller.
inline constexpr OSStatus STATUS_AUTH_FAILED = -25293;
// No such keychain: no home directory, or the store path is too long.
inline constexpr OSStatus STATUS_NO_SUCH_KEYCHAIN = -25294;
// Invalid keychain: the store path runs through a symbolic link, belongs to another user, or
// the file is not an item database.
inline constexpr OSStatus STATUS_INVALID_KEYCHAIN = -25295;
// An item with the same class, service and account exists.
inline constexpr OSStatus STATUS_DUPLICATE_ITEM = -25299;
// No item matched.
inline constexpr OSStatus STATUS_ITEM_NOT_FOUND = -25300;
// The keychain is locked and no prompt may be shown.
inline constexpr OSStatus STATUS_INTERACTION_NOT_ALLOWED = -25308;

}  // namespace mac::keychain
