#include "src/offline/offline.hpp"

#include <sys/stat.h>

#include "src/events.hpp"
#include "src/fake/offline.hpp"
#include "src/fake/switch.hpp"
#include "src/main_queue.hpp"
#include "src/offline/apple_offline.hpp"
#include "src/offline/document_opener.hpp"
#include "src/offline/download.hpp"
#include "src/offline/errors.hpp"
#include "src/offline/path.hpp"
#include "src/offline/stats.hpp"
#include "src/on_event.hpp"

namespace quillmere::offline {
namespace {

using framework::AsyncBody;
using framework::BodyResult;
using framework::SystemServices;
using framework::Value;

constexpr const char* kClass = "OfflineNative";

// An empty result built in place (g++ 12 misreports a moved Value temporary as uninitialized).
BodyResult nothing() {
  return BodyResult(tl::in_place);
}

BodyResult stats_value(std::uint64_t total_bytes, std::uint64_t file_count) {
  return Value(Value::Object{{"totalBytes", Value(static_cast<double>(total_bytes))},
                             {"fileCount", Value(static_cast<double>(file_count))}});
}

bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What differs between the real downloads and files and the headless fake, after each
// function's own checks and path resolution. The bodies below go through `backend()` and never
// test the switch.
struct Backend {
  base::Status (*start)(const Download& download);
  void (*reset_attachments)();
  bool (*cancel)(const std::string& download_id);
  AsyncBody (*delete_path)(std::string resolved);
  AsyncBody (*stats)(std::string resolved);
  AsyncBody (*open)(std::string resolved, std::string title);
};

namespace real {

AsyncBody delete_path(std::string resolved) {
  auto removed = remove_path(resolved);
  if (!removed) {
    co_return tl::unexpected(removed.error());
  }
  co_return Value(*removed);
}

AsyncBody storage_stats(std::string resolved) {
  auto walked = stats(resolved);
  if (!walked) {
    if (walked.error() == std::errc::no_such_file_or_directory) {
      co_return stats_value(0, 0);
    }
    co_return base::fail(errors::kStorageError, walked.error().message());
  }
  co_return stats_value(walked->total_bytes, walked->file_count);
}

AsyncBody open(std::string resolved, std::string title) {
  if (!is_regular_file(resolved)) {
    co_return base::fail(errors::kMissingFile);
  }
  // Named before the await: a temporary in the same full-expression as co_await is destroyed
  // twice by g++ 12.
  auto work = [p = std::move(resolved), t = std::move(title)] { return apple_offline::open(p, t); };
  auto opened = co_await main_queue<bool>(std::move(work));
  if (!opened) {
    co_return tl::unexpected(opened.error());
  }
  co_return Value(*opened);
}

constexpr Backend kBackend{
    .start = apple_offline::start,
    .reset_attachments = attachment::reset,
    .cancel = apple_offline::cancel,
    .delete_path = delete_path,
    .stats = storage_stats,
    .open = open,
};

}  // namespace real

// The fake keeps its files and downloads in memory.
namespace headless {

base::Status start(const Download& download) {
  fake::start(download);
  return {};
}

AsyncBody delete_path(std::string resolved) {
  co_return Value(fake::delete_path(resolved));
}

AsyncBody storage_stats(std::string resolved) {
  const auto [total, count] = fake::stats(resolved);
  co_return stats_value(total, count);
}

AsyncBody open(std::string resolved, std::string title) {
  auto opened = fake::open(resolved, title);
  if (!opened) {
    co_return tl::unexpected(opened.error());
  }
  co_return Value(*opened);
}

constexpr Backend kBackend{
    .start = start,
    .reset_attachments = fake::reset_attachments,
    .cancel = fake::cancel,
    .delete_path = delete_path,
    .stats = storage_stats,
    .open = open,
};

}  // namespace headless

// Read on every call: a fake can be installed while the process runs.
const Backend& backend() {
  return fake::pick(real::kBackend, headless::kBackend);
}

AsyncBody start_download(SystemServices services, base::Json req) {
  auto download = validate_download(req, services.data_dir);
  if (!download) {
    co_return tl::unexpected(download.error());
  }
  auto started = backend().start(*download);
  if (!started) {
    co_return tl::unexpected(started.error());
  }
  co_return nothing();
}

AsyncBody reset_attachment_session(SystemServices) {
  backend().reset_attachments();
  co_return nothing();
}

AsyncBody cancel_download(SystemServices, std::string download_id) {
  co_return Value(backend().cancel(download_id));
}

AsyncBody delete_path(SystemServices services, std::string raw) {
  auto resolved = path(raw, services.data_dir, true);
  if (!resolved) {
    co_return tl::unexpected(resolved.error());
  }
  auto deleting = backend().delete_path(std::move(*resolved));
  co_return co_await std::move(deleting);
}

AsyncBody storage_stats(SystemServices services, std::string root_dir) {
  auto resolved = path(root_dir, services.data_dir, true);
  if (!resolved) {
    co_return tl::unexpected(resolved.error());
  }
  auto counting = backend().stats(std::move(*resolved));
  co_return co_await std::move(counting);
}

AsyncBody open_document(SystemServices services, std::string raw, std::string title) {
  auto resolved = path(raw, services.data_dir, false);
  if (!resolved) {
    co_return tl::unexpected(resolved.error());
  }
  auto opening = backend().open(std::move(*resolved), std::move(title));
  co_return co_await std::move(opening);
}

}  // namespace

framework::ClassEntry offline_class() {
  using framework::async_function;
  using framework::Yields;
  return {kClass,
          {async_function<base::Json>(kClass, "startDownload", {"req"}, start_download,
                                      Yields::nothing),
           async_function<>(kClass, "resetAttachmentSession", {}, reset_attachment_session,
                            Yields::nothing),
           async_function<std::string>(kClass, "cancelDownload", {"downloadId"}, cancel_download),
           async_function<std::string>(kClass, "deletePath", {"path"}, delete_path),
           async_function<std::string>(kClass, "storageStats", {"rootDir"}, storage_stats),
           async_function<std::string, std::string>(kClass, "openDocument", {"path", "title"},
                                                    open_document),
           on_event_function(kClass, EVENTS)}};
}

}  // namespace quillmere::offline
