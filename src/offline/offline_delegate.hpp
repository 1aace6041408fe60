#pragma once
// The delegate of every download attempt, and how an attempt's task is made.
//
// One `QLMOfflineDelegate` is made per attempt and set as that task's own delegate. Its
// handlers run on the delegate queue of the task's session, one at a time.

#include <atomic>
#include <cstdint>

#include "platform/mac/url_session/session.hpp"
#include "src/offline/body_digest.hpp"
#include "src/offline/tasks.hpp"

namespace quillmere::apple_offline {

// The state of one attempt.
struct Transfer {
  std::uint64_t generation = 0;  // login generation at launch; 0 for plain downloads
  JobRef job;
  // Set by the redirect handler when the attempt was sent to the login page; read by the
  // other handlers of the same attempt. They run one at a time on the delegate queue; the
  // atomic keeps that from being a hidden assumption.
  std::atomic<bool> login_redirect_seen{false};
  bool retry = false;  // the repeat after an unauthorized answer

  // Whether the attempt met the login wall: never for plain downloads; for login downloads a
  // redirect to "/auth/login" or a 401 answer (403 does not count).
  bool unauthorized(const mac::url::Task& task) const;
};

class QLMOfflineDelegate final : public mac::url::TaskDelegate {
 public:
  QLMOfflineDelegate(std::uint64_t generation, JobRef job, bool retry);

  void will_perform_redirection(const mac::url::TaskRef& task, const mac::url::Response& response,
                                mac::url::Request new_request,
                                mac::url::RedirectDecision decide) override;
  void did_write_data(const mac::url::TaskRef& task, std::int64_t bytes_written,
                      std::int64_t total_written, std::int64_t total_expected) override;
  void did_begin_body(const mac::url::TaskRef& task,
                      const std::filesystem::path& location) override;
  void did_finish_downloading(const mac::url::TaskRef& task,
                              const std::filesystem::path& location) override;
  void did_complete(const mac::url::TaskRef& task,
                    const std::optional<base::Error>& error) override;

 private:
  Transfer state_;
  BodyDigest digest_;  // hashes the body while it arrives
};

// The request of one attempt: GET with the session's defaults, cookies only for login
// downloads, and every header of the job in name order except "authorization" (any case),
// which never goes out with a download.
mac::url::Request request_for(const Job& job, const mac::url::Url& url);

// Creates and starts the task of one attempt in `session`, when the job is still live. Any
// thread; takes the table lock for the store only and resumes after releasing it.
void launch(const JobRef& job, mac::url::Session& session, std::uint64_t generation, bool retry);

}  // namespace quillmere::apple_offline
