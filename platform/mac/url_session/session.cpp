#include "platform/mac/url_session/session.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <cstdlib>

#include "platform/mac/url_session/errors.hpp"
#include "platform/mac/url_session/internal/session_core.hpp"
#include "platform/mac/url_session/internal/worker.hpp"

namespace mac::url {
namespace internal {
namespace {

std::atomic<std::uint64_t> next_session_id{1};

struct LiveSessions {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;  // guarded by mutex
};

// Never destroyed: session threads may still be ending while the process exits.
LiveSessions& live_sessions() {
  static LiveSessions& live = *new LiveSessions();
  return live;
}
std::atomic<std::uint64_t> next_task_id{1};

std::unique_ptr<ExtraCa> load_extra_ca(const std::optional<std::filesystem::path>& file) {
  auto ca = std::make_unique<ExtraCa>();
  if (!file) {
    return ca;
  }
  BIO* bio = BIO_new_file(file->c_str(), "r");
  while (bio != nullptr) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      break;
    }
    ca->certs.push_back(cert);
  }
  BIO_free(bio);
  ca->failed = ca->certs.empty();
  return ca;
}

}  // namespace

LiveToken::LiveToken() {
  std::lock_guard lock(live_sessions().mutex);
  ++live_sessions().count;
}

LiveToken::~LiveToken() {
  std::lock_guard lock(live_sessions().mutex);
  --live_sessions().count;
  live_sessions().changed.notify_all();
}

ExtraCa::~ExtraCa() {
  for (void* cert : certs) {
    X509_free(static_cast<X509*>(cert));
  }
}

SessionCore::SessionCore(Configuration configuration, std::shared_ptr<SessionDelegate> delegate)
    : id_(next_session_id++),
      configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      extra_ca_(load_extra_ca(configuration_.extra_ca_file)),
      queue_(dispatch::make_serial_queue("url-session-" + std::to_string(id_))) {}

SessionCore::~SessionCore() {
  // The worker has ended (it held a reference); nothing uses the handles any more.
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
  // The last reference may die on the delegate queue's own thread, which cannot join itself:
  // let another thread end the queue (it runs out its remaining jobs first).
  if (queue_thread_.load() == std::this_thread::get_id()) {
    dispatch::global_queue().async([queue = std::move(queue_)]() mutable { queue.reset(); });
  }
}

void SessionCore::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
}

void SessionCore::deliver(std::function<void()> work) {
  // The job holds the core, so the core outlives every job it queued.
  queue_->async([self = shared_from_this(), work = std::move(work)] {
    self->queue_thread_.store(std::this_thread::get_id());
    work();
  });
}

base::Result<TaskRef> SessionCore::make_task(TaskKind kind, Request request) {
  std::lock_guard lock(mutex_);
  if (invalidated_) {
    return base::fail(errors::kSessionInvalidated);
  }
  const std::uint64_t id = next_task_id++;
  TaskRef task(new Task(shared_from_this(), id, kind, std::move(request)));
  tasks_.emplace(id, task);
  return task;
}

void SessionCore::invalidate(bool cancel_tasks) {
  std::vector<TaskRef> outstanding;
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    if (cancel_tasks) {
      for (const auto& [id, weak] : tasks_) {
        if (auto task = weak.lock()) {
          outstanding.push_back(std::move(task));
        }
      }
    }
  }
  for (const auto& task : outstanding) {
    task->cancel();
  }
  curl_multi_wakeup(multi_);
}

void SessionCore::forget(std::uint64_t task_id) {
  {
    std::lock_guard lock(mutex_);
    tasks_.erase(task_id);
  }
  curl_multi_wakeup(multi_);
}

std::optional<std::deque<Command>> SessionCore::take_commands() {
  std::lock_guard lock(mutex_);
  if (commands_.empty() && invalidated_ && tasks_.empty()) {
    return std::nullopt;
  }
  std::deque<Command> taken;
  taken.swap(commands_);
  return taken;
}

void SessionCore::start() {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  // The session's cookie store. Only the worker thread runs transfers, so it needs no lock.
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  std::thread(run_worker, shared_from_this()).detach();
}

RedirectGate::~RedirectGate() {
  answer(std::nullopt);
}

}  // namespace internal

bool wait_until_all_sessions_ended(std::chrono::milliseconds timeout) {
  auto& live = internal::live_sessions();
  std::unique_lock lock(live.mutex);
  return live.changed.wait_for(lock, timeout, [&] { return live.count == 0; });
}

Configuration Configuration::ephemeral() {
  Configuration c;
  if (const char* file = std::getenv(kExtraCaFileVariable); file != nullptr && *file != '\0') {
    c.extra_ca_file = std::filesystem::path(file);
  }
  return c;
}

void RedirectDecision::operator()(std::optional<Request> request) const {
  gate_->answer(std::move(request));
}

void TaskDelegate::will_perform_redirection(const TaskRef&, const Response&, Request new_request,
                                            RedirectDecision decide) {
  decide(std::move(new_request));
}
void TaskDelegate::did_receive_data(const TaskRef&, base::ByteView) {}
void TaskDelegate::did_write_data(const TaskRef&, std::int64_t, std::int64_t, std::int64_t) {}
void TaskDelegate::did_begin_body(const TaskRef&, const std::filesystem::path&) {}
void TaskDelegate::did_finish_downloading(const TaskRef&, const std::filesystem::path&) {}
void TaskDelegate::did_complete(const TaskRef&, const std::optional<base::Error>&) {}

Task::Task(std::shared_ptr<internal::SessionCore> core, std::uint64_t id, TaskKind kind,
           Request request)
    : core_(std::move(core)), id_(id), kind_(kind), original_(std::move(request)) {}

Task::~Task() {
  // A task that never reached its completion (it was never resumed) stops counting as
  // outstanding, so an invalidated session can end.
  if (!completion_posted_) {
    core_->forget(id_);
  }
}

std::uint64_t Task::session_identifier() const {
  return core_->id();
}

std::optional<Response> Task::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

TaskState Task::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Task::set_delegate(std::shared_ptr<TaskDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// Posting under the task's lock orders it against the worker's completion: either the command
// is queued while the task is still outstanding (so the worker runs it), or the completion
// was posted first and the command is not needed.
void Task::resume() {
  std::lock_guard lock(mutex_);
  if (state_ != TaskState::suspended || completion_posted_) {
    return;
  }
  state_ = TaskState::running;
  core_->post([self = shared_from_this()](internal::Worker& w) { w.start(self); });
}

void Task::cancel() {
  std::lock_guard lock(mutex_);
  if ((state_ != TaskState::suspended && state_ != TaskState::running) || completion_posted_) {
    return;
  }
  state_ = TaskState::canceling;
  core_->post([self = shared_from_this()](internal::Worker& w) { w.cancel(self); });
}

struct Session::Handle {
  std::shared_ptr<internal::SessionCore> core;
  ~Handle() { core->invalidate(false); }
};

Session Session::make(Configuration configuration, std::shared_ptr<SessionDelegate> delegate) {
  auto core =
      std::make_shared<internal::SessionCore>(std::move(configuration), std::move(delegate));
  core->start();
  // Built in place: a temporary Handle would invalidate the session as it dies.
  return Session(std::shared_ptr<Handle>(new Handle{std::move(core)}));
}

base::Result<TaskRef> Session::download_task(Request request) {
  return handle_->core->make_task(TaskKind::download, std::move(request));
}

base::Result<TaskRef> Session::data_task(Request request) {
  return handle_->core->make_task(TaskKind::data, std::move(request));
}

void Session::finish_tasks_and_invalidate() {
  handle_->core->invalidate(false);
}

void Session::invalidate_and_cancel() {
  handle_->core->invalidate(true);
}

std::uint64_t Session::identifier() const {
  return handle_->core->id();
}

}  // namespace mac::url
