#pragma once
// The native side of downloads: the live-download table and the transfers on URL sessions
// (tasks.hpp, offline_delegate.hpp, finish.hpp) and the attachment login (attachment_login.hpp).

#include <string>

#include "platform/base/error.hpp"
#include "src/offline/download.hpp"

namespace quillmere::apple_offline {

// Registers `download` (already validated, its destination resolved) and hands it to the
// network; completion is reported by events on `offline::EVENTS`. Fails with "invalid_url",
// "invalid_path", "storage_error", "already_downloading" or an error of the attachment login.
// Engine thread.
[[nodiscard]] base::Status start(const offline::Download& download);

// Ends the live download of that id with a "cancelled" event; false when none was live.
// Engine thread.
bool cancel(const std::string& download_id);

}  // namespace quillmere::apple_offline

namespace quillmere::attachment {

// Discards the attachment login state, failing downloads that wait for it. Engine thread.
void reset();

}  // namespace quillmere::attachment
