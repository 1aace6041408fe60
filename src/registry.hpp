#pragma once
// The native extension's registration entry: the UI set "quillmere-native" with its ten
// classes, each followed by its fake. Main thread, once, before the engine starts.

#include "platform/framework/ui_set.hpp"

namespace quillmere {

inline constexpr const char* kSetName = "quillmere-native";

// Builds the native set in registration order.
framework::UiSet registry();

// The exported registration entry; returns `registry()` unchanged.
framework::UiSet native_module_entry();

}  // namespace quillmere
