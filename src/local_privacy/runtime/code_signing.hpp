#pragma once
// Code-signing checks of single files: the running application's team identifier comes from
// its sealed bundle (or, unbundled, a setting), and a signed file carries a seal at its end
// that a trusted key of the team verifies.
//
// Seal (appended to the signed file's content): team id (10 bytes) | Ed25519 signature
// (64 bytes) | "QMSEAL1\0". The signature covers "quillmere code seal\0" | team id |
// SHA-256(content). Team keys trusted by this build come from the setting below.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace quillmere::local_privacy::runtime::apple {

// The team identifier of an application that does not run from a sealed bundle; unset, such a
// build is unsigned.
inline constexpr const char* kTeamVariable = "QUILLMERE_TEAM_ID";
// Trusted team keys: "TEAMID=base64(32-byte Ed25519 public key)", comma-separated.
inline constexpr const char* kTeamKeysVariable = "QUILLMERE_CODE_SIGNING_KEYS";

// The running application's team identifier: its verified bundle's team, or, for an executable
// outside any bundle, the setting above. "component_invalid" for a bundle whose seal does not
// verify (the setting is not consulted then) and when no team identifier results. Any thread;
// blocking (the bundle is verified on every call).
[[nodiscard]] base::Result<std::string> team();

// True exactly for 10 bytes of A-Z and 0-9.
bool valid_team(std::string_view text);

// Succeeds when the file at `path` (no link followed) ends with a seal of `team` that a trusted
// key of that team verifies; else "component_invalid".
[[nodiscard]] base::Status verify(const std::filesystem::path& path, const std::string& team);

// `content` with a seal by `secret_key` (64-byte libsodium secret key) appended: for signing
// tools and tests.
base::Bytes seal(base::ByteView content, const std::string& team, base::ByteView secret_key);

}  // namespace quillmere::local_privacy::runtime::apple
