#pragma once
// The helper programs' keychain code: generic passwords in the user's keychain whose decrypt
// entry trusts exactly this program, so items another program made, or whose access list was
// widened, are refused instead of read or overwritten. Nothing ever prompts.
//
// keychain_initialize runs once, before any other call; calls never overlap (the programs are
// single-threaded or hold the interpreter lock). Statuses are the keychain's (status.hpp), plus
// STATUS_CODE_UNSIGNED when this program's own code cannot be identified.

#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/mac/keychain/file_keychain.hpp"
#include "platform/mac/keychain/status.hpp"

namespace quillmere::tools {

using mac::keychain::OSStatus;

// The code has no valid seal, so it has no designated requirement to name in an access list.
inline constexpr OSStatus STATUS_CODE_UNSIGNED = -67062;
// Both bytes orders of "passphrase required, act on unsigned and invalid callers".
inline constexpr std::uint16_t PROMPT_SELECTOR = 0xA1;
inline constexpr std::uint16_t PROMPT_SELECTOR_SWAPPED = 0xA100;
inline constexpr std::string_view ACCESS_DESCRIPTION = "quillmere";

// Opens the user's keychain and learns this program's designated requirement.
// STATUS_NO_SUCH_KEYCHAIN (no home, path of 1024 bytes or more), the store's open failures,
// STATUS_CODE_UNSIGNED.
[[nodiscard]] OSStatus keychain_initialize();

// On success `data_out` holds the item's bytes. STATUS_ITEM_NOT_FOUND, STATUS_AUTH_FAILED for
// an access list that is not ours, store failures.
[[nodiscard]] OSStatus keychain_read(std::string_view service, std::string_view account,
                                     base::Bytes& data_out);

// Replaces the data of our item, or creates it with an access trusting only this program.
[[nodiscard]] OSStatus keychain_write(std::string_view service, std::string_view account,
                                      base::ByteView data);

// Deletes the item; an absent item is success. No access check: removing loses no secret.
[[nodiscard]] OSStatus keychain_delete(std::string_view service, std::string_view account);

// STATUS_AUTH_FAILED unless the item's decrypt entry is exactly [this program] with a prompt
// selector of PROMPT_SELECTOR (either byte order).
[[nodiscard]] OSStatus validate_acl(const mac::keychain::KeychainItem& item);

// A short English text for a status, empty when there is none.
std::string keychain_status_message(OSStatus status);

namespace testing {
// The requirement data the process-wide state holds (empty before initialisation).
const base::Bytes& requirement_data();
}  // namespace testing

}  // namespace quillmere::tools
