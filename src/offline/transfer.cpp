// Starting and cancelling downloads: the native side of `startDownload` and `cancelDownload`.
#include <filesystem>
#include <memory>

#include "src/offline/apple_offline.hpp"
#include "src/offline/attachment_login.hpp"
#include "src/offline/errors.hpp"
#include "src/offline/offline_delegate.hpp"
#include "src/offline/tasks.hpp"

namespace quillmere::apple_offline {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<Job> make_job(const offline::Download& d) {
  auto job = std::make_shared<Job>();
  job->download_id = d.download_id;
  job->url = d.url;
  job->login_url = d.login_url;
  job->destination = d.destination;
  job->max_bytes = d.max_bytes;
  job->expected_sha256 = d.expected_sha256;
  job->staging = d.destination + ".part";
  job->headers = d.headers;
  return job;
}

base::Status make_parent(const std::string& destination) {
  const fs::path parent = fs::path(destination).parent_path();
  if (parent.empty()) {
    return base::fail(offline::errors::kInvalidPath, "no parent directory");
  }
  std::error_code ec;
  fs::create_directories(parent, ec);  // 0777 before the umask
  if (ec) {
    return base::fail(offline::errors::kStorageError, ec.message());
  }
  return {};
}

}  // namespace

base::Status start(const offline::Download& download) {
  const auto url = mac::url::Url::parse(download.url);
  if (!url || !url->host() || url->user() || url->password()) {
    return base::fail(offline::errors::kInvalidUrl);
  }
  if (auto made = make_parent(download.destination); !made) {
    return made;
  }
  JobRef job = make_job(download);
  if (!tasks::insert(job)) {
    return base::fail(offline::errors::kAlreadyDownloading);
  }
  // The table lock is released here: the login takes its own lock first and then the table's.
  if (job->is_login()) {
    auto started = attachment::start(job, *url);
    if (!started) {
      (void)tasks::remove(*job);
    }
    return started;
  }
  // One session per plain download; the running task keeps it alive until it ends.
  auto session = mac::url::Session::make(mac::url::Configuration::ephemeral());
  launch(job, session, 0, false);
  session.finish_tasks_and_invalidate();
  return {};
}

bool cancel(const std::string& download_id) {
  mac::url::TaskRef task;
  if (!tasks::remove_id(download_id, task)) {
    return false;
  }
  if (task) {
    task->cancel();  // its completion finds no entry and reports nothing
  }
  send_event({{"event", "cancelled"}, {"downloadId", download_id}});
  return true;
}

}  // namespace quillmere::apple_offline
