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

AsyncBody start_download(SystemServices services, base::Json req) {
  auto download = validate_download(req, services.data_dir);
  if (!download) {
    co_return tl::unexpected(download.error());
  }
  if (fake::enabled()) {
    fake::start(*download);
    co_return nothing();
  }
  auto started = apple_offline::start(*download);
  if (!started) {
    co_return tl::unexpected(started.error());
  }
  co_return nothing();
}

AsyncBody reset_attachment_session(SystemServices) {
  if (fake::enabled()) {
    fake::reset_attachments();
  } else {
    attachment::reset();
  }
  co_return nothing();
}

AsyncBody cancel_download(SystemServices, std::string download_id) {
  if (fake::enabled()) {
    co_return Value(fake::cancel(download_id));
  }
  co_return Value(apple_offline::cancel(download_id));
}

AsyncBody delete_path(SystemServices services, std::string raw) {
  auto resolved = path(raw, services.data_dir, true);
  if (!resolved) {
    co_return tl::unexpected(resolved.error());
  }
  if (fake::enabled()) {
    co_return Value(fake::delete_path(*resolved));
  }
  auto removed = remove_path(*resolved);
  if (!removed) {
    co_return tl::unexpected(removed.error());
  }
  co_return Value(*removed);
}

AsyncBody storage_stats(SystemServices services, std::string root_dir) {
  auto resolved = path(root_dir, services.data_dir, true);
  if (!resolved) {
    co_return tl::unexpected(resolved.error());
  }
  if (fake::enabled()) {
    const auto [total, count] = fake::stats(*resolved);
    co_return stats_value(total, count);
  }
  auto walked = stats(*resolved);
  if (!walked) {
    if (walked.error() == std::errc::no_such_file_or_directory) {
      co_return stats_value(0, 0);
    }
    co_return base::fail(errors::kStorageError, walked.error().message());
  }
  co_return stats_value(walked->total_bytes, walked->file_count);
}

bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

AsyncBody open_document(SystemServices services, std::string raw, std::string title) {
  auto resolved = path(raw, services.data_dir, false);
  if (!resolved) {
    co_return tl::unexpected(resolved.error());
  }
  if (fake::enabled()) {
    auto opened = fake::open(*resolved, title);
    if (!opened) {
      co_return tl::unexpected(opened.error());
    }
    co_return Value(*opened);
  }
  if (!is_regular_file(*resolved)) {
    co_return base::fail(errors::kMissingFile);
  }
  // Named before the await: a temporary in the same full-expression as co_await is destroyed
  // twice by g++ 12.
  auto work = [p = *resolved, t = std::move(title)] { return apple_offline::open(p, t); };
  auto opened = co_await main_queue<bool>(std::move(work));
  if (!opened) {
    co_return tl::unexpected(opened.error());
  }
  co_return Value(*opened);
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
