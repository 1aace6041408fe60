#pragma once
// `PushNative`: no push service stands behind it on this platform. Permission and
// registration answer "unsupported", clearing the badge fails, and only headless runs (the push
// fake) produce events or fill the pending-open slot.

#include <mutex>
#include <optional>

#include "platform/base/json.hpp"
#include "platform/framework/function_table.hpp"

namespace quillmere::push {

// The payload of the last notification tap that no listener received; reading it empties it.
struct PendingOpen {
  std::mutex mutex;
  std::optional<base::Json> value;  // guarded by mutex
};

inline PendingOpen& PENDING_OPEN = *new PendingOpen();

framework::ClassEntry push_class();

}  // namespace quillmere::push
