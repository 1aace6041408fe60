#include "src/offline/attachment_login.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/crypto.hpp"
#include "src/offline/apple_offline.hpp"
#include "src/offline/errors.hpp"
#include "src/offline/offline_delegate.hpp"
#include "src/offline/origin.hpp"

namespace quillmere::attachment {
namespace {

using apple_offline::JobRef;
using mac::url::Url;

constexpr std::string_view kLoginPath = "/auth/webview-enter";
constexpr std::string_view kAttachmentPrefix = "/api/open/v1/attachments/";

struct Waiting {
  JobRef job;
  bool retry = false;
};

// The login state of one origin and credential. Every member is guarded by the SLATE lock.
struct Slate {
  Slate(Origin o, base::Sha256Digest d)
      : origin(std::move(o)),
        credential_digest(d),
        session(mac::url::Session::make(mac::url::Configuration::ephemeral())) {}
  Slate(const Slate&) = delete;
  Slate& operator=(const Slate&) = delete;

  // Dropping the state cancels its session's tasks (a running login then has no effect and
  // running downloads report "download_failed") and fails the waiting downloads.
  ~Slate() {
    session.invalidate_and_cancel();
    fail_waiting();
  }

  void fail_waiting() {
    for (const Waiting& w : std::exchange(queue, {})) {
      w.job->fail(offline::errors::kAttachmentUnauthorized);
    }
  }

  // Launches at once when logged in; otherwise queues, starting a login if none runs.
  void enqueue(JobRef job, bool retry);
  void start_login(const apple_offline::Job& job);

  Origin origin;
  base::Sha256Digest credential_digest;
  std::deque<Waiting> queue;
  mac::url::Session session;  // ephemeral: its cookie store carries the login cookie
  std::uint64_t generation = 0;
  bool logged_in = false;
};

struct SlateCell {
  // Taken before the download table's lock, never while holding it; not recursive.
  std::mutex mutex;
  std::unique_ptr<Slate> slate;  // guarded by mutex
};

// Never destroyed, like the download table.
SlateCell& SLATE() {
  static SlateCell& cell = *new SlateCell();
  return cell;
}

// The delegate of one login request.
class QLMAttachmentLogin final : public mac::url::TaskDelegate {
 public:
  explicit QLMAttachmentLogin(std::string target) : target_(std::move(target)) {}

  // Every redirect is refused: the login ends with its redirecting response, whose cookies
  // stay in the session. Landing on the download's own URL means the login worked.
  void will_perform_redirection(const mac::url::TaskRef&, const mac::url::Response&,
                                mac::url::Request new_request,
                                mac::url::RedirectDecision decide) override {
    landed_.store(matches_target(new_request.url(), target_));
    decide(std::nullopt);
  }

  void did_complete(const mac::url::TaskRef& task,
                    const std::optional<base::Error>& error) override;

 private:
  const std::string target_;  // the URL of the download that started this login
  std::atomic<bool> landed_{false};
};

void QLMAttachmentLogin::did_complete(const mac::url::TaskRef& task,
                                      const std::optional<base::Error>& error) {
  SlateCell& cell = SLATE();
  std::lock_guard lock(cell.mutex);
  if (!cell.slate || task->session_identifier() != cell.slate->session.identifier()) {
    return;  // the login of a discarded state
  }
  Slate& s = *cell.slate;
  s.logged_in = !error && landed_.load();
  if (s.logged_in) {
    ++s.generation;
  }
  if (!s.logged_in) {
    s.fail_waiting();
    return;
  }
  for (const Waiting& w : std::exchange(s.queue, {})) {
    apple_offline::launch(w.job, s.session, s.generation, w.retry);
  }
}

void Slate::enqueue(JobRef job, bool retry) {
  if (logged_in) {
    apple_offline::launch(job, session, generation, retry);
    return;
  }
  const bool running = !queue.empty();
  queue.push_back({job, retry});
  if (!running) {
    start_login(*job);
  }
}

void Slate::start_login(const apple_offline::Job& job) {
  // Checked by `start` before any job of this state got here.
  const auto url = Url::parse(job.login_url.value_or(""));
  const auto credential = job.headers.find("Authorization");
  if (!url || credential == job.headers.end()) {
    fail_waiting();
    return;
  }
  mac::url::Request request(*url);
  request.set_should_handle_cookies(true);
  (void)request.set_value(credential->second, "Authorization");
  auto task = session.data_task(std::move(request));
  if (!task) {
    fail_waiting();  // only a state being dropped refuses tasks
    return;
  }
  (*task)->set_delegate(std::make_shared<QLMAttachmentLogin>(job.url));
  (*task)->resume();
}

bool path_eligible(const Url& attachment_url, const Url& login_url) {
  return same_origin(attachment_url, login_url) && login_url.path() == kLoginPath &&
         attachment_url.path().rfind(kAttachmentPrefix, 0) == 0 && !attachment_url.query() &&
         !attachment_url.fragment();
}

}  // namespace

base::Status start(const JobRef& job, const Url& attachment_url) {
  const auto login_url = Url::parse(job->login_url.value_or(""));
  if (!login_url) {
    return base::fail(offline::errors::kInvalidUrl, "login URL");
  }
  const auto credential = job->headers.find("Authorization");
  if (credential == job->headers.end() || !path_eligible(attachment_url, *login_url)) {
    return base::fail(offline::errors::kAttachmentUnauthorized);
  }
  auto o = origin(attachment_url);
  if (!o) {
    return base::fail(offline::errors::kInvalidUrl, "no origin");
  }
  const auto digest = base::sha256(base::as_bytes(credential->second));
  SlateCell& cell = SLATE();
  std::lock_guard lock(cell.mutex);
  if (cell.slate && (cell.slate->origin != *o || cell.slate->credential_digest != digest)) {
    cell.slate.reset();  // another origin or credential replaces the whole state
  }
  if (!cell.slate) {
    cell.slate = std::make_unique<Slate>(std::move(*o), digest);
  }
  cell.slate->enqueue(job, false);
  return {};
}

bool requeue(const JobRef& job, const mac::url::Task& task, std::uint64_t generation) {
  SlateCell& cell = SLATE();
  std::lock_guard lock(cell.mutex);
  if (!cell.slate || task.session_identifier() != cell.slate->session.identifier()) {
    return false;
  }
  // Checked and released before the enqueue, which takes the table lock itself.
  if (!apple_offline::tasks::is_live(*job)) {
    return false;
  }
  if (cell.slate->generation == generation) {
    cell.slate->logged_in = false;  // the login this attempt relied on went stale
  }
  cell.slate->enqueue(job, true);
  return true;
}

void reset() {
  std::unique_ptr<Slate> taken;
  {
    SlateCell& cell = SLATE();
    std::lock_guard lock(cell.mutex);
    taken = std::move(cell.slate);
  }
  // `taken` is dropped here, outside the lock.
}

}  // namespace quillmere::attachment
