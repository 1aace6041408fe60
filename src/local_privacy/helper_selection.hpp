#pragma once
// The development override of helper selection: which helper named by the page may start.
// The shipped and installed helpers are chosen by runtime::bundled and runtime::checked.

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::local_privacy {

// The environment variable that names the helper a development build may start.
inline constexpr const char* kDevelopmentHelperVariable = "QUILLMERE_LOCAL_PRIVACY_BIN";

// The rule itself: `path` equals the variable's value byte for byte, the application carries
// no team identifier and its identity ends in ".dev". Pure.
bool development_rule(std::string_view path, const char* variable, bool has_team,
                      const std::optional<std::string>& app_id);

// The rule applied to this process: QUILLMERE_LOCAL_PRIVACY_BIN, runtime::apple::team() and
// the configuration's "id". Any thread; no lock.
bool development_helper(const std::string& path);

}  // namespace quillmere::local_privacy
