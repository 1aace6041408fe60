#pragma once
// Small readers of a view's accessibility texts and abilities. Main thread only.

#include <optional>
#include <string>

#include "platform/mac/appkit/view.hpp"

namespace quillmere::apple_control::ax {

inline constexpr const char* NATIVE_ROOT = "full-macos-native-root";
inline constexpr const char* APP_OVERLAYS = "macos-native-app-overlays";

// Texts and numbers as their description, cut to 1000 Unicode scalar values; anything else
// (absent, nil, an attributed text, an image) is "".
std::string string(const std::optional<appkit::AxObject>& object);
std::string string(const appkit::AxObject& object);

// The view answers an accessibility press and allows it.
bool pressable(const appkit::View& view);

// Breadth first below `root` (web views not entered): a view identified as the native root.
bool has_native_root(const appkit::View& root);

// A covering layer: identifier ending "-backdrop" or "-modal", an identified pressable view,
// or a dialog subrole.
bool overlay(const appkit::View& view);

// accessibilityIdentifier when non-empty, else `identifier`, else "".
std::string identifier(const appkit::View& view);

}  // namespace quillmere::apple_control::ax
