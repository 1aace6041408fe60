#pragma once
// The live-download table and the record of one accepted download.
//
// An entry exists from the moment a download is accepted until it ends. Whoever removes the
// entry ends the download and is the only one who reports that end, so a cancel, a failure
// and a completion that race end it once. An entry remembers the job it belongs to: a
// download id may be used again as soon as its download ended, and handlers of the old
// attempt must not take the new download's entry for their own.
//
// Lock order: the attachment login state, then a job's progress clock, then the table, then
// the event fan-out. The table's mutex is not recursive and is held only for short steps;
// nothing is resumed, cancelled, hashed or logged in while holding it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/mac/url_session/session.hpp"
#include "src/offline/download.hpp"

namespace quillmere::apple_offline {

// One accepted download, shared by its attempts. Read-only after creation except the progress
// clock.
struct Job {
  std::string download_id;
  std::string url;
  std::optional<std::string> login_url;  // present: an attachment login download
  std::string destination;
  std::uint64_t max_bytes = 0;
  std::optional<std::string> expected_sha256;  // as given, either letter case
  std::string staging;                         // destination + ".part"
  offline::HeaderMap headers;

  // When the last progress event was sent; per download, not per attempt.
  mutable std::mutex clock_mutex;
  mutable std::optional<std::chrono::steady_clock::time_point> last_progress;  // clock_mutex

  bool is_login() const { return login_url.has_value(); }

  // Ends the download with a "failed" event carrying `code`, when it is still live; otherwise
  // nothing happens. Removes the staging file. Any thread; takes the table lock.
  void fail(std::string_view code) const;
};

using JobRef = std::shared_ptr<const Job>;

namespace tasks {

// Adds an entry without task for the job's id; false when the id already has one.
[[nodiscard]] bool insert(const JobRef& job);
// Whether the id's entry belongs to this job.
bool is_live(const Job& job);
// Stores `task` in the job's entry (replacing an earlier one); false when the entry is gone.
[[nodiscard]] bool store_task(const Job& job, mac::url::TaskRef task);
// Removes the job's entry; false when it was gone. The removed task is released after the lock.
bool remove(const Job& job);
// Removes whatever entry the id has; false when it has none. Its task, if any (none while
// waiting), is handed back in `task` for the caller to cancel after the lock.
[[nodiscard]] bool remove_id(const std::string& download_id, mac::url::TaskRef& task);
// Runs `step` under the table lock when the job's entry is live; false (step not run) otherwise.
// When `step` answers true the entry is removed, still under the lock.
bool with_live(const Job& job, const std::function<bool()>& step);

// Deletes the job's staging file unless another live download stages into the same path
// (a new download of the same destination may be using it already). Errors are ignored.
void remove_staging(const Job& job);

}  // namespace tasks

// Sends one event on the offline fan-out.
void send_event(base::Json event);

}  // namespace quillmere::apple_offline
