#pragma once
// The offline downloads fake: no network and no disk. Started downloads are only remembered;
// the harness decides through `call` when they progress, complete or fail, and completed ones
// become entries of an in-memory file table (path to size) that the class's statistics,
// deletion and document opening then see. Paths are keys only; nothing is created.
//
// Actions (positional JSON arguments; a missing or wrongly typed one counts as absent):
//   "count"                      -> number of files
//   "opened"                     -> titles opened so far, oldest first
//   "resets"                     -> attachment-session resets counted
//   "pending"                    -> ids of pending downloads (no defined order)
//   "loseFiles"                  -> empties the file table
//   "failViewer"                 -> opening documents fails "viewer_unavailable" until install
//   "progress", id?, bytes?      -> sends {loadedBytes: bytes, totalBytes: 2 x bytes}
//   "completed", id?, bytes?, sha256?     -> completes the download and sends "completed"
//   "holdCompleted", id?, bytes?, sha256? -> completes it but keeps the event back
//   "deliverCompleted"           -> sends the held event ("no delayed completion" without one)
//   "failed", id?                -> drops the download if pending; sends "failed" regardless
// Without a string id the scripted events pick some pending download ("no download" when none
// is pending); bytes default to 1024 and sha256 to 64 letters "a". Scripting actions answer
// null; failed ones change nothing. Unknown names answer "unknown fake action".

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/framework/ui_set.hpp"
#include "src/offline/download.hpp"

namespace quillmere::fake {

class Offline final : public framework::FakeBackend {
 public:
  // Sets the fake switch and resets the whole state to its defaults.
  void install() override;
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;
};

// The hooks the class bodies call when the switch is set, after their own checks and path
// resolution. Each takes the fake's state lock for its whole run; any thread.

// Records the download's id with its destination, replacing an entry of the same id. No event.
void start(const offline::Download& download);
// Removes the id; when it was pending, sends {"event": "cancelled", "downloadId"} and answers
// true.
bool cancel(const std::string& download_id);
// Removes every file at or below `path` (by whole components); true when any was removed.
bool delete_path(const std::string& path);
// (total bytes, file count) over the files at or below `path`.
std::pair<std::uint64_t, std::uint64_t> stats(const std::string& path);
// "viewer_unavailable" after "failViewer"; else true (recording the title) when `path` is a
// file of the table, false otherwise.
[[nodiscard]] base::Result<bool> open(const std::string& path, const std::string& title);
// Counts one attachment-session reset.
void reset_attachments();

}  // namespace quillmere::fake
