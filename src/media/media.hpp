#pragma once
// `BackgroundMedia`: plays one audio or video stream natively (an https URL with optional
// request headers, or a file in the offline storage). Every function but `onEvent` is
// asynchronous; the engine thread checks the arguments, then each call is routed: to the media
// fake when the fake switch is set, otherwise to the main-thread dispatcher.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/framework/function_table.hpp"
#include "src/media/request.hpp"

namespace quillmere::media {

framework::ClassEntry background_media_class();

// Routes one action: the media fake answers when the fake switch is set (on the calling
// thread); otherwise the dispatcher runs on the main thread and this suspends until it has
// answered ("unavailable" when that work is dropped). Engine thread.
asio::awaitable<base::Result<base::Json>> run(std::string_view action, const base::Json& args);

}  // namespace quillmere::media
