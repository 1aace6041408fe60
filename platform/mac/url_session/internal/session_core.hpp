#pragma once
// The machinery behind a Session: the command queue of its worker thread, the outstanding
// tasks, the delegate queue and the libcurl handles. Private to url_session.

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.hpp"
#include "platform/mac/url_session/session.hpp"

namespace mac::url::internal {

class Worker;
using Command = std::function<void(Worker&)>;

// The certificates a configuration adds to the system store.
struct ExtraCa {
  bool failed = false;       // a file was named but yielded no certificate
  std::vector<void*> certs;  // X509*, owned
  ~ExtraCa();
};

// Counts a session's machinery as alive from construction until the last of its members
// (TLS state included) is gone; declared first in SessionCore so it is destroyed last.
struct LiveToken {
  LiveToken();
  ~LiveToken();
  LiveToken(const LiveToken&) = delete;
  LiveToken& operator=(const LiveToken&) = delete;
};

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(Configuration configuration, std::shared_ptr<SessionDelegate> delegate);
  ~SessionCore();

  // Starts the worker thread; once, right after construction.
  void start();

  std::uint64_t id() const { return id_; }
  const Configuration& configuration() const { return configuration_; }
  const ExtraCa& extra_ca() const { return *extra_ca_; }
  const std::shared_ptr<SessionDelegate>& session_delegate() const { return delegate_; }

  [[nodiscard]] base::Result<TaskRef> make_task(TaskKind kind, Request request);

  // Runs `command` on the worker thread. Any thread.
  void post(Command command);
  // Runs `work` on the delegate queue. Any thread.
  void deliver(std::function<void()> work);

  void invalidate(bool cancel_tasks);
  // Drops an outstanding task: its completion was posted, or it died unstarted.
  void forget(std::uint64_t task_id);

  // Worker thread: the commands posted so far, or nullopt when the session has ended (it is
  // invalidated, nothing is outstanding and no command waits).
  std::optional<std::deque<Command>> take_commands();

 private:
  LiveToken live_;
  const std::uint64_t id_;
  const Configuration configuration_;
  const std::shared_ptr<SessionDelegate> delegate_;
  std::unique_ptr<ExtraCa> extra_ca_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::atomic<std::thread::id> queue_thread_{};  // the delegate queue's thread, once known
  // Created before the worker starts and freed with the core; only the worker transfers on
  // them, any thread may wake the multi handle.
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;

  std::mutex mutex_;
  std::deque<Command> commands_;                        // guarded by mutex_
  std::map<std::uint64_t, std::weak_ptr<Task>> tasks_;  // guarded by mutex_; outstanding
  bool invalidated_ = false;                            // guarded by mutex_

  friend class Worker;
};

// An outstanding redirect question; the worker's answer channel.
struct RedirectGate {
  std::weak_ptr<SessionCore> core;
  TaskRef task;
  std::uint64_t attempt = 0;
  std::atomic<bool> answered{false};
  ~RedirectGate();
  void answer(std::optional<Request> request);
};

// The delegate serving `task`: its own, else the session's, else the defaults.
std::shared_ptr<TaskDelegate> delegate_for(const Task& task);

// Entry of the worker thread.
void run_worker(std::shared_ptr<SessionCore> core);

}  // namespace mac::url::internal
