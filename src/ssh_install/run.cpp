#include "src/ssh_install/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "src/events.hpp"
#include "src/ssh_install/child.hpp"
#include "src/ssh_install/errors.hpp"
#include "src/ssh_install/lines.hpp"

extern char** environ;

namespace quillmere::ssh_install {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadChunk = 8192;
constexpr int kReadsPerTurn = 32;
constexpr std::size_t kTerminalRead = 4096;
constexpr int kPollMs = 30;
constexpr int kWriteWaitMs = 200;

// Shared between the run table and the run thread.
struct Session {
  std::mutex mutex;                   // lock order: the run table first, then this
  std::optional<std::string> reason;  // guarded by mutex
  Tty tty;                            // guarded by mutex; the master is only used under it
  bool waiting = false;               // guarded by mutex
  bool marker_seen = false;           // guarded by mutex
};

struct Runs {
  std::mutex mutex;
  std::condition_variable reaped;  // notified each time a run removes itself
  std::unordered_map<std::string, std::shared_ptr<Session>> table;  // guarded by mutex
};

// Never destroyed: run threads are detached and may outlive static destructors.
Runs& runs() {
  static Runs& r = *new Runs();
  return r;
}

void send(base::Json event) {
  Events::try_send(EVENTS, std::move(event));
}

base::Json exit_error(const std::string& id, base::ErrorCode error) {
  return {{"event", "exit"}, {"id", id}, {"error", std::string(error)}};
}

// One output stream of the child and its line collector.
struct Stream {
  const char* name;
  int fd;
  bool eof = false;
  LineCollector lines;
};

class RunThread {
 public:
  RunThread(Request request, std::vector<std::string> argv, std::shared_ptr<Session> session)
      : request_(std::move(request)), argv_(std::move(argv)), session_(std::move(session)) {}

  void run() {
    end_ = execute();
    finish();
  }

 private:
  base::Json execute();
  base::Json loop(Child& child);
  void drain(Stream& stream, bool last);
  void emit_line(const Stream& stream, std::string line);
  void handle_terminal();
  void finish();

  Request request_;
  std::vector<std::string> argv_;
  std::shared_ptr<Session> session_;
  unsigned prompts_ = 0;
  base::Json end_;
};

base::Json RunThread::execute() {
  const std::string& id = request_.id;
  auto tty = open_tty();
  if (!tty) {
    return exit_error(id, errors::kStartFailed);
  }
  {
    std::lock_guard lock(session_->mutex);
    if (session_->reason) {
      // Cancelled before the child started: the reason decides the end event.
      close_fd(tty->master);
      close_fd(tty->slave);
      return nullptr;
    }
  }
  const std::vector<std::string> env = child_environment(environ);
  auto child = Child::spawn(argv_, env, *tty);
  if (!child) {
    close_fd(tty->master);
    close_fd(tty->slave);
    return exit_error(id, errors::kStartFailed);
  }
  {
    std::lock_guard lock(session_->mutex);
    session_->tty = *tty;
  }
  for (int fd : {child->stdout_fd(), child->stderr_fd()}) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
      terminate(*child, steady_clock(), false);
      return exit_error(id, errors::kStartFailed);
    }
  }
  base::Json end = loop(*child);
  child->close_stdin();
  child->close_pipes();
  return end;
}

base::Json RunThread::loop(Child& child) {
  const std::string& id = request_.id;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(request_.timeout_ms);
  Stream out{"stdout", child.stdout_fd()};
  Stream err{"stderr", child.stderr_fd()};
  for (;;) {
    const bool ended = child.has_exited();
    const bool failed = child.wait_failed();
    drain(out, ended);
    drain(err, ended);
    if (failed) {
      terminate(child, steady_clock(), false);
      return exit_error(id, errors::kStartFailed);
    }
    if (ended) {
      const int status = *child.status();
      base::Json code = WIFEXITED(status) ? base::Json(WEXITSTATUS(status)) : base::Json();
      return {{"event", "exit"}, {"id", id}, {"code", code}};
    }
    int master;
    {
      std::unique_lock lock(session_->mutex);
      if (session_->reason || std::chrono::steady_clock::now() >= deadline) {
        close_fd(session_->tty.master);
        close_fd(session_->tty.slave);
        const bool graceful = session_->marker_seen;
        lock.unlock();
        // Before the marker only the client runs; after it the installer gets ^C first.
        terminate(child, steady_clock(), graceful);
        return exit_error(id, errors::kTimeout);  // replaced by the reason when one is set
      }
      master = session_->tty.master;
    }
    pollfd fds[3] = {{master, POLLIN, 0},
                     {out.eof ? -1 : out.fd, POLLIN, 0},
                     {err.eof ? -1 : err.fd, POLLIN, 0}};
    if (poll(fds, 3, kPollMs) > 0 && master != -1 && fds[0].revents != 0) {
      handle_terminal();
    }
  }
}

void RunThread::drain(Stream& stream, bool last) {
  std::uint8_t buffer[kReadChunk];
  for (int i = 0; i < kReadsPerTurn && !stream.eof; ++i) {
    ssize_t n = read(stream.fd, buffer, sizeof buffer);
    if (n == 0) {
      stream.eof = true;  // no more polling on it
    }
    if (n <= 0) {
      break;  // errors, an empty pipe included, are retried next turn
    }
    for (std::string& line : stream.lines.feed({buffer, static_cast<std::size_t>(n)})) {
      emit_line(stream, std::move(line));
    }
  }
  if (last) {
    if (auto rest = stream.lines.take_rest()) {
      emit_line(stream, std::move(*rest));
    }
  }
}

void RunThread::emit_line(const Stream& stream, std::string line) {
  if (stream.name == std::string_view("stdout") &&
      line.find(request_.marker) != std::string::npos) {
    // The installer starts now: no prompt can be reported or answered from here on.
    std::lock_guard lock(session_->mutex);
    session_->waiting = false;
    session_->marker_seen = true;
    close_fd(session_->tty.master);
    close_fd(session_->tty.slave);
  }
  send({{"event", stream.name}, {"id", request_.id}, {"line", std::move(line)}});
}

void RunThread::handle_terminal() {
  std::lock_guard lock(session_->mutex);
  if (session_->tty.master == -1) {
    return;
  }
  std::uint8_t buffer[kTerminalRead];
  ssize_t n = read(session_->tty.master, buffer, sizeof buffer);
  if (n < 0 || session_->waiting || session_->reason) {
    return;
  }
  std::optional<PromptKind> kind = classify_terminal_text({buffer, static_cast<std::size_t>(n)});
  if (!kind) {
    return;
  }
  session_->waiting = true;
  ++prompts_;
  send({{"event", "passwordRequired"},
        {"id", request_.id},
        {"kind", prompt_kind_name(*kind)},
        {"attempt", prompts_}});
}

void RunThread::finish() {
  Runs& r = runs();
  std::lock_guard table_lock(r.mutex);
  auto it = r.table.find(request_.id);
  if (it != r.table.end() && it->second == session_) {
    r.table.erase(it);
  }
  r.reaped.notify_all();
  std::lock_guard lock(session_->mutex);
  close_fd(session_->tty.master);
  close_fd(session_->tty.slave);
  if (!session_->reason) {
    send(std::move(end_));
  } else if (*session_->reason != "silent") {
    send({{"event", "cancelled"}, {"id", request_.id}, {"reason", *session_->reason}});
  }
}

// Writes all of `bytes` to the non-blocking master, waiting briefly when it is full.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == -1 && errno == EINTR) {
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (n == 0 || errno != EAGAIN || poll(&p, 1, kWriteWaitMs) <= 0) {
      return false;
    }
  }
  return true;
}

std::shared_ptr<Session> find(std::string_view id) {
  Runs& r = runs();
  std::lock_guard lock(r.mutex);
  auto it = r.table.find(std::string(id));
  return it == r.table.end() ? nullptr : it->second;
}

}  // namespace

base::Status start(const Request& request, const RunOptions& options) {
  std::vector<std::string> argv = ssh_command_line(request, options.program);
  auto session = std::make_shared<Session>();
  Runs& r = runs();
  std::lock_guard lock(r.mutex);
  if (r.table.contains(request.id)) {
    return base::fail(errors::kAlreadyRunning);
  }
  r.table.emplace(request.id, session);
  try {
    auto body = std::make_shared<RunThread>(request, std::move(argv), session);
    std::thread([body] {
      pthread_setname_np(pthread_self(), "ssh-install");
      // The interrupt byte may meet a client that has just exited; that write must fail with
      // EPIPE rather than raise SIGPIPE. The child unblocks every signal again.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      body->run();
    }).detach();
  } catch (const std::system_error& e) {
    r.table.erase(request.id);
    return base::fail(errors::kStartFailed, e.what());
  }
  return {};
}

base::Status submit(std::string_view id, std::string_view password) {
  std::shared_ptr<Session> session = find(id);
  if (!session) {
    return base::fail(errors::kNotWaiting);
  }
  std::lock_guard lock(session->mutex);
  if (!session->waiting || session->reason) {
    return base::fail(errors::kNotWaiting);
  }
  session->waiting = false;
  if (session->tty.master == -1) {
    return base::fail(errors::kNotWaiting);
  }
  if (!disable_echo(session->tty.slave) || !write_all(session->tty.master, password) ||
      !write_all(session->tty.master, "\n")) {
    return base::fail(errors::kInputFailed);
  }
  return {};
}

bool cancel(std::string_view id, std::string_view reason) {
  Runs& r = runs();
  std::lock_guard table_lock(r.mutex);
  auto it = r.table.find(std::string(id));
  if (it == r.table.end()) {
    return false;
  }
  Session& session = *it->second;
  std::lock_guard lock(session.mutex);
  if (reason == "silent" || !session.reason) {
    session.reason = std::string(reason);
  }
  return true;
}

void cancel_all(std::chrono::milliseconds bound) {
  Runs& r = runs();
  std::unique_lock table_lock(r.mutex);
  for (auto& [id, session] : r.table) {
    std::lock_guard lock(session->mutex);
    session->reason = "silent";
  }
  r.reaped.wait_for(table_lock, bound, [&] { return r.table.empty(); });
}

bool wait_for_run_end(std::string_view id, std::chrono::milliseconds timeout) {
  Runs& r = runs();
  std::unique_lock lock(r.mutex);
  const std::string key(id);
  return r.reaped.wait_for(lock, timeout, [&] { return !r.table.contains(key); });
}

std::size_t run_count() {
  Runs& r = runs();
  std::lock_guard lock(r.mutex);
  return r.table.size();
}

}  // namespace quillmere::ssh_install
