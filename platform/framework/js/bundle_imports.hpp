#pragma once
// The import statements at the head of a bundle. The engine's C API runs scripts, not modules,
// so the host rewrites each leading
//
//   import { PushNative, PrivAuthNative as Auth } from "quillmere-native";
//   import * as native from "quillmere-native";
//   import "quillmere-native";
//
// into a binding from the host's import function before evaluation:
//
//   const { PushNative: PushNative, PrivAuthNative: Auth } = IMPORT("quillmere-native",
//   ["PushNative", "PrivAuthNative"]); const native = IMPORT("quillmere-native", null);
//   IMPORT("quillmere-native", []);
//
// Each statement keeps its line breaks, so later line numbers in error reports stay right.
// Comments and white space before and between the statements are kept. Pure text work.

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace framework::js {

// Fails with "bad_import" (a statement this host cannot resolve: default imports, escapes in
// the module name, a malformed statement) or "unknown_module" (a module other than the
// registered sets); the detail is a readable sentence starting with the line number.
[[nodiscard]] base::Result<std::string> rewrite_imports(
    std::string_view source, std::string_view import_function,
    const std::function<bool(std::string_view)>& is_known_module);

}  // namespace framework::js
