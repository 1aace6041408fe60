#pragma once
// One native action on the native window (main thread).

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/mac/appkit/window.hpp"

namespace quillmere::apple_control::ax {

// setAppearance, press, click, dblclick, focus, blur, setValue, scroll. Fails
// "invalid_params" (bad request, no visible match, occluded or disabled view, refusal) or
// "internal_error".
[[nodiscard]] base::Result<base::Json> perform(appkit::Window& window, appkit::View& root,
                                               const base::Json& request);

}  // namespace quillmere::apple_control::ax
