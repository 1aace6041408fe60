#include "src/offline/offline_delegate.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"
#include "src/offline/attachment_login.hpp"
#include "src/offline/errors.hpp"
#include "src/offline/finish.hpp"
#include "src/offline/origin.hpp"

namespace quillmere::apple_offline {
namespace {

using mac::url::Request;
using mac::url::Response;
using mac::url::TaskRef;
using mac::url::Url;

constexpr auto kProgressInterval = std::chrono::milliseconds(150);

// Whether a progress report may go out now; sets the download's clock when it may.
bool progress_due(const Job& job) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(job.clock_mutex);
  if (job.last_progress && now - *job.last_progress < kProgressInterval) {
    return false;
  }
  job.last_progress = now;
  return true;
}

}  // namespace

QLMOfflineDelegate::QLMOfflineDelegate(std::uint64_t generation, JobRef job, bool retry) {
  state_.generation = generation;
  state_.job = std::move(job);
  state_.retry = retry;
}

bool Transfer::unauthorized(const mac::url::Task& task) const {
  if (!job->is_login()) {
    return false;
  }
  if (login_redirect_seen.load()) {
    return true;
  }
  const auto response = task.response();
  return response && response->status_code == 401;
}

void QLMOfflineDelegate::will_perform_redirection(const TaskRef&, const Response& response,
                                                  Request new_request,
                                                  mac::url::RedirectDecision decide) {
  const Url& from = response.url;
  const Url& to = new_request.url();
  if (!attachment::same_origin(from, to)) {
    decide(std::nullopt);
    return;
  }
  const Job& job = *state_.job;
  if (job.is_login()) {
    if (to.path() == "/auth/login") {
      state_.login_redirect_seen.store(true);
    }
    if (!attachment::matches_target(to, job.url)) {
      decide(std::nullopt);
      return;
    }
  }
  decide(request_for(job, to));
}

void QLMOfflineDelegate::did_write_data(const TaskRef& task, std::int64_t,
                                        std::int64_t total_written, std::int64_t total_expected) {
  if (state_.unauthorized(*task)) {
    return;
  }
  const Job& job = *state_.job;
  const std::int64_t largest = std::max(total_written, total_expected);
  if (largest > 0 && static_cast<std::uint64_t>(largest) > job.max_bytes) {
    job.fail(offline::errors::kFileTooLarge);
    task->cancel();
    return;
  }
  digest_.advance(static_cast<std::uint64_t>(std::max<std::int64_t>(total_written, 0)),
                  [&] { return tasks::is_live(job); });
  if (!progress_due(job) || !tasks::is_live(job)) {
    return;
  }
  send_event({{"event", "progress"},
              {"downloadId", job.download_id},
              {"loadedBytes", total_written},
              {"totalBytes", total_expected < 0 ? 0 : total_expected}});
}

void QLMOfflineDelegate::did_begin_body(const TaskRef&, const std::filesystem::path& location) {
  digest_.begin(location);
}

void QLMOfflineDelegate::did_finish_downloading(const TaskRef& task,
                                                const std::filesystem::path& location) {
  if (state_.unauthorized(*task)) {
    return;
  }
  finish(*state_.job, task->response(), location, &digest_);
}

void QLMOfflineDelegate::did_complete(const TaskRef& task, const std::optional<base::Error>&) {
  const Job& job = *state_.job;
  if (state_.unauthorized(*task)) {
    if (!state_.retry && attachment::requeue(state_.job, *task, state_.generation)) {
      return;
    }
    job.fail(offline::errors::kAttachmentUnauthorized);
  } else {
    // After a finish, a cancel or an earlier failure the entry is gone and this says nothing;
    // it reports the transport failures that never reached the finish step.
    job.fail(offline::errors::kDownloadFailed);
  }
  tasks::remove_staging(job);
}

Request request_for(const Job& job, const Url& url) {
  Request request(url);
  request.set_should_handle_cookies(job.is_login());
  for (const auto& [name, value] : job.headers) {
    if (base::ascii_iequals(name, "authorization")) {
      continue;
    }
    // The header rule admits only token names and values without control characters, which
    // the request accepts.
    (void)request.set_value(value, name);
  }
  return request;
}

void launch(const JobRef& job, mac::url::Session& session, std::uint64_t generation, bool retry) {
  if (!tasks::is_live(*job)) {
    return;
  }
  const auto url = Url::parse(job->url);
  if (!url) {
    job->fail(offline::errors::kInvalidUrl);
    return;
  }
  auto task = session.download_task(request_for(*job, *url));
  if (!task) {
    // The session was invalidated under us; the download must still end with an event.
    job->fail(offline::errors::kDownloadFailed);
    return;
  }
  (*task)->set_delegate(std::make_shared<QLMOfflineDelegate>(generation, job, retry));
  if (tasks::store_task(*job, *task)) {
    (*task)->resume();
  } else {
    (*task)->cancel();  // ended meanwhile; lets the session finish
  }
}

}  // namespace quillmere::apple_offline
