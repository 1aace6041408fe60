#pragma once
// URL sessions: ephemeral sessions with an in-memory cookie store of their own, running data
// and download tasks over HTTP(S) (libcurl) and reporting to delegates.
//
// Threads. Each session has one worker thread (the transfers) and one serial delegate queue.
// Every delegate method runs on that queue, one at a time, in the order of events; none runs
// inside `resume`, `cancel`, `finish_tasks_and_invalidate` or `invalidate_and_cancel`, which
// only post work and may be called from any thread, delegate methods included.
//
// A task's life: created suspended; `resume` starts it; it ends with exactly one
// `did_complete` (error absent on success, "cancelled" after `cancel`), after which it holds
// no delegate. A download task writes the body of its final response to a temporary file (mode
// 0600, in the configured directory) and hands its path to `did_finish_downloading` just
// before `did_complete`; the file is deleted when that method returns, so a delegate that wants
// it moves it away (the directory may lie on another file system: a rename can fail with
// EXDEV). Every HTTP status is an answer, not an error: `did_complete` reports only transport
// failures, and `Task::response()` gives the status and fields from the moment the final
// response's header block has arrived. Redirects (301, 302, 303, 307, 308 with Location) are
// offered to `will_perform_redirection`; they are followed only with the request the delegate
// answers. A refused redirect ends the task with the redirecting response (and, for download tasks,
// its body as the file). Progress: `did_write_data` after body bytes were written, with the
// expected total -1 when the response has no Content-Length; reports may be coalesced, and
// none arrives for a redirecting response or after `cancel`.
//
// Sessions and tasks are shared handles: a running task keeps its session's machinery alive,
// so a session may be told to finish and invalidate itself right after its last task starts.
// When the last handle of a session goes without an invalidation, it finishes its tasks and
// invalidates itself.
//
//   struct Saver : TaskDelegate {
//     void did_finish_downloading(const TaskRef&, const std::filesystem::path& tmp) override {
//       std::filesystem::rename(tmp, "/data/file");
//     }
//     void did_complete(const TaskRef& t, const std::optional<base::Error>& e) override {...}
//   };
//   Session s = Session::make(Configuration::ephemeral());
//   TaskRef t = *s.download_task(Request(*Url::parse("https://example.test/f")));
//   t->set_delegate(std::make_shared<Saver>());
//   t->resume();
//   s.finish_tasks_and_invalidate();
//
// Transport security: certificates and host names are always verified against the system
// store; a configuration may add CA certificates (for test servers) but never switch
// verification off.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/mac/url_session/request.hpp"
#include "platform/mac/url_session/url.hpp"

namespace mac::url {

class Task;
class TaskDelegate;
using TaskRef = std::shared_ptr<Task>;

namespace internal {
class SessionCore;
struct RedirectGate;
struct Transfer;
class Worker;
std::shared_ptr<TaskDelegate> delegate_for(const Task& task);
}  // namespace internal

// The environment variable naming a PEM file of CA certificates that `ephemeral()` adds.
inline constexpr const char* kExtraCaFileVariable = "QM_URL_SESSION_EXTRA_CA_FILE";
inline constexpr int kMaxRedirects = 16;

struct Configuration {
  // No data for this long fails a request with "timed_out" (also the connect time-out).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  // The longest one request may take in all.
  std::chrono::milliseconds resource_timeout{std::chrono::hours(24 * 7)};
  // PEM certificates trusted in addition to the system store. An unreadable file, or one
  // without certificates, fails every HTTPS request with "tls_failed".
  std::optional<std::filesystem::path> extra_ca_file;
  // Where download tasks put bodies; empty for the system's temporary directory.
  std::filesystem::path temporary_directory;

  // Defaults, with `extra_ca_file` from QM_URL_SESSION_EXTRA_CA_FILE when that is set.
  static Configuration ephemeral();
};

// The answer to a redirect: the request to follow, or nullopt to refuse. Answer once, from
// any thread; later answers are ignored, and a decision dropped unanswered refuses.
class RedirectDecision {
 public:
  void operator()(std::optional<Request> request) const;

 private:
  friend class internal::Worker;
  explicit RedirectDecision(std::shared_ptr<internal::RedirectGate> gate)
      : gate_(std::move(gate)) {}
  std::shared_ptr<internal::RedirectGate> gate_;
};

// What a task reports. Every method runs on the session's delegate queue; the defaults follow
// redirects and ignore everything else.
class TaskDelegate {
 public:
  virtual ~TaskDelegate() = default;

  // `response` is the redirecting response; `new_request` the proposed next request: the
  // current one for the new URL, without Authorization, Cookie and Proxy-Authorization when
  // the origin changes; 303, and 301/302 after POST, turn into a GET without body.
  virtual void will_perform_redirection(const TaskRef& task, const Response& response,
                                        Request new_request, RedirectDecision decide);
  // Data tasks: body bytes of the final response as they arrive (not those of a redirecting
  // response, even when the redirect is refused).
  virtual void did_receive_data(const TaskRef& task, base::ByteView data);
  // Download tasks: bytes written by this report, in all so far, and expected (-1: unknown).
  virtual void did_write_data(const TaskRef& task, std::int64_t bytes_written,
                              std::int64_t total_written, std::int64_t total_expected);
  // Download tasks: from now on the final response's body is written to `location`, the file
  // that `did_finish_downloading` hands over; it has grown by what `did_write_data` reports
  // when that runs, so a delegate may read it as it arrives (to hash it on the fly, say).
  // Not offered for a redirecting response.
  virtual void did_begin_body(const TaskRef& task, const std::filesystem::path& location);
  // Download tasks: the body is complete in `location`, deleted when this returns.
  virtual void did_finish_downloading(const TaskRef& task, const std::filesystem::path& location);
  // Last call of every task. Error codes: errors.hpp.
  virtual void did_complete(const TaskRef& task, const std::optional<base::Error>& error);
};

// A session-wide delegate: serves tasks that have no delegate of their own, and hears of the
// session's end after its last task completed.
class SessionDelegate : public TaskDelegate {
 public:
  virtual void did_become_invalid() {}
};

enum class TaskKind { data, download };
enum class TaskState { suspended, running, canceling, completed };

class Task : public std::enable_shared_from_this<Task> {
 public:
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Unique within the process.
  std::uint64_t identifier() const { return id_; }
  std::uint64_t session_identifier() const;
  TaskKind kind() const { return kind_; }
  const Request& original_request() const { return original_; }

  // The latest response the task settled on: the final one, or a refused redirect's.
  std::optional<Response> response() const;
  TaskState state() const;

  // The delegate for this task (in place of the session's). Set it before `resume`; the task
  // holds it until it completes.
  void set_delegate(std::shared_ptr<TaskDelegate> delegate);

  // Starts a suspended task; no effect otherwise. Any thread.
  void resume();
  // Cancels a task that has not completed: it then completes with "cancelled" and without
  // `did_finish_downloading`, unless its completion is already being delivered. No effect
  // otherwise. Any thread.
  void cancel();

 private:
  friend class internal::SessionCore;
  friend class internal::Worker;
  friend struct internal::RedirectGate;
  friend struct internal::Transfer;
  friend std::shared_ptr<TaskDelegate> internal::delegate_for(const Task& task);
  Task(std::shared_ptr<internal::SessionCore> core, std::uint64_t id, TaskKind kind,
       Request request);

  struct Progress {
    std::uint64_t attempt = 0;
    std::int64_t written = 0;
    std::int64_t expected = -1;
  };

  const std::shared_ptr<internal::SessionCore> core_;
  const std::uint64_t id_;
  const TaskKind kind_;
  const Request original_;

  mutable std::mutex mutex_;
  TaskState state_ = TaskState::suspended;  // guarded by mutex_
  std::optional<Response> response_;        // guarded by mutex_
  std::shared_ptr<TaskDelegate> delegate_;  // guarded by mutex_
  bool completion_posted_ = false;          // guarded by mutex_
  Progress progress_;                       // guarded by mutex_; written by the worker
  Progress reported_;                       // guarded by mutex_; the delegate queue's view
  bool progress_posted_ = false;            // guarded by mutex_
};

class Session {
 public:
  // A new ephemeral session (its own cookie store, no cache, no credential store).
  static Session make(Configuration configuration,
                      std::shared_ptr<SessionDelegate> delegate = nullptr);

  // A suspended task for `request`. Fails "session_invalidated" once the session was told to
  // invalidate itself. Any thread.
  [[nodiscard]] base::Result<TaskRef> download_task(Request request);
  [[nodiscard]] base::Result<TaskRef> data_task(Request request);

  // No new tasks; the running ones continue, and the session ends after the last completes.
  void finish_tasks_and_invalidate();
  // No new tasks, and every outstanding one is cancelled.
  void invalidate_and_cancel();

  std::uint64_t identifier() const;
  friend bool operator==(const Session& a, const Session& b) {
    return a.identifier() == b.identifier();
  }

 private:
  struct Handle;
  explicit Session(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

// Waits until every session has ended and released its transfer and TLS state (its tasks
// completed, its last handle gone or the session invalidated). For orderly shutdown and tests:
// libraries' exit handlers must not run while a session thread still tears down. False on
// timeout. Any thread but a delegate queue's.
bool wait_until_all_sessions_ended(std::chrono::milliseconds timeout);

}  // namespace mac::url
