#include "src/fake/offline.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "src/events.hpp"
#include "src/fake/errors.hpp"
#include "src/fake/switch.hpp"
#include "src/offline/path.hpp"

namespace quillmere::fake {
namespace {

constexpr std::uint64_t kDefaultBytes = 1024;

struct Disk {
  std::vector<std::string> opened;
  std::optional<base::Json> held_completion;
  std::unordered_map<std::string, std::string> downloads;  // id -> destination
  std::unordered_map<std::string, std::uint64_t> files;    // path -> size
  std::uint64_t attachment_resets = 0;
  bool viewer_unavailable = false;
};

struct DiskState {
  std::mutex mutex;
  Disk disk;  // guarded by mutex
};

// Never destroyed, like every process-wide fake state.
DiskState& DISK() {
  static DiskState& state = *new DiskState();
  return state;
}

void send(base::Json event) {
  Events::try_send(offline::EVENTS, std::move(event));
}

base::Result<std::string> pick_id(const Disk& disk, const std::vector<base::Json>& args) {
  if (!args.empty() && args[0].is_string()) {
    return args[0].get<std::string>();
  }
  if (disk.downloads.empty()) {
    return base::fail(errors::kNoDownload);
  }
  return disk.downloads.begin()->first;
}

// Finishes a pending download into the file table; the completion event, or "no download".
base::Result<base::Json> complete(Disk& disk, const std::string& id, std::uint64_t bytes,
                                  const std::vector<base::Json>& args) {
  const auto it = disk.downloads.find(id);
  if (it == disk.downloads.end()) {
    return base::fail(errors::kNoDownload);
  }
  disk.files[it->second] = bytes;
  disk.downloads.erase(it);
  return base::Json{{"downloadId", id},
                    {"event", "completed"},
                    {"sizeBytes", bytes},
                    {"sha256", args.size() >= 3 ? args[2] : base::Json(std::string(64, 'a'))}};
}

base::Result<base::Json> scripted_event(Disk& disk, std::string_view method,
                                        const std::vector<base::Json>& args) {
  auto id = pick_id(disk, args);
  if (!id) {
    return tl::unexpected(id.error());
  }
  const std::uint64_t bytes =
      args.size() > 1 ? base::exact_u64(args[1]).value_or(kDefaultBytes) : kDefaultBytes;
  if (method == "progress") {
    // Unsigned arithmetic wraps at 2^64, as the harness expects of huge counts.
    send({{"downloadId", *id},
          {"event", "progress"},
          {"loadedBytes", bytes},
          {"totalBytes", bytes * 2}});
    return nullptr;
  }
  if (method == "failed") {
    disk.downloads.erase(*id);
    send({{"downloadId", *id}, {"event", "failed"}, {"code", "download_failed"}});
    return nullptr;
  }
  auto event = complete(disk, *id, bytes, args);
  if (!event) {
    return tl::unexpected(event.error());
  }
  if (method == "completed") {
    send(std::move(*event));
  } else {
    disk.held_completion = std::move(*event);
  }
  return nullptr;
}

base::Result<base::Json> inspect_or_script(Disk& disk, std::string_view method) {
  if (method == "count") {
    return disk.files.size();
  }
  if (method == "opened") {
    return disk.opened;
  }
  if (method == "resets") {
    return disk.attachment_resets;
  }
  if (method == "pending") {
    base::Json ids = base::Json::array();
    for (const auto& [id, destination] : disk.downloads) {
      ids.push_back(id);
    }
    return ids;
  }
  if (method == "loseFiles") {
    disk.files.clear();
    return nullptr;
  }
  if (method == "failViewer") {
    disk.viewer_unavailable = true;
    return nullptr;
  }
  if (method == "deliverCompleted") {
    if (!disk.held_completion) {
      return base::fail(errors::kNoDelayedCompletion);
    }
    send(std::move(*disk.held_completion));
    disk.held_completion.reset();
    return nullptr;
  }
  return base::fail(errors::kUnknownFakeAction);
}

}  // namespace

void Offline::install() {
  ENABLED.store(true);
  std::lock_guard lock(DISK().mutex);
  DISK().disk = Disk{};
}

base::Result<base::Json> Offline::call(std::string_view method,
                                       const std::vector<base::Json>& args) {
  std::lock_guard lock(DISK().mutex);
  Disk& disk = DISK().disk;
  if (method == "progress" || method == "completed" || method == "holdCompleted" ||
      method == "failed") {
    return scripted_event(disk, method, args);
  }
  return inspect_or_script(disk, method);
}

void start(const offline::Download& download) {
  std::lock_guard lock(DISK().mutex);
  DISK().disk.downloads[download.download_id] = download.destination;
}

bool cancel(const std::string& download_id) {
  std::lock_guard lock(DISK().mutex);
  if (DISK().disk.downloads.erase(download_id) == 0) {
    return false;
  }
  send({{"event", "cancelled"}, {"downloadId", download_id}});
  return true;
}

bool delete_path(const std::string& path) {
  std::lock_guard lock(DISK().mutex);
  return std::erase_if(DISK().disk.files, [&](const auto& file) {
           return offline::is_at_or_below(file.first, path);
         }) > 0;
}

std::pair<std::uint64_t, std::uint64_t> stats(const std::string& path) {
  std::lock_guard lock(DISK().mutex);
  std::pair<std::uint64_t, std::uint64_t> sum{0, 0};
  for (const auto& [file, size] : DISK().disk.files) {
    if (offline::is_at_or_below(file, path)) {
      sum.first += size;
      ++sum.second;
    }
  }
  return sum;
}

base::Result<bool> open(const std::string& path, const std::string& title) {
  std::lock_guard lock(DISK().mutex);
  Disk& disk = DISK().disk;
  if (disk.viewer_unavailable) {
    return base::fail(errors::kViewerUnavailable);
  }
  if (disk.files.count(path) == 0) {
    return false;
  }
  disk.opened.push_back(title);
  return true;
}

void reset_attachments() {
  std::lock_guard lock(DISK().mutex);
  ++DISK().disk.attachment_resets;
}

}  // namespace quillmere::fake
