#pragma once
// The application manifest, embedded in the executable at build time: identity, updater feed
// location and public key, capabilities.

#include <string_view>

#include "platform/base/json.hpp"

namespace framework {

// The parsed manifest; an empty object when the executable embeds none. Any thread.
const base::Json& manifest();

// The embedded text. The framework's default is "{}"; an executable overrides it by linking a
// strong definition (generated from its manifest file by the build).
std::string_view embedded_manifest_text();

}  // namespace framework
