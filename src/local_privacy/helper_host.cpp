#include "src/local_privacy/helper_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/owned_fd.hpp"
#include "platform/base/utf8.hpp"
#include "src/events.hpp"
#include "src/local_privacy/errors.hpp"
#include "src/local_privacy/helper_selection.hpp"
#include "src/local_privacy/runtime/job.hpp"
#include "src/local_privacy/runtime/selection.hpp"

namespace quillmere::local_privacy {
namespace {

using Fd = base::OwnedFd;
using std::chrono::milliseconds;

constexpr const char* kAllowedEnv[] = {"QUILLMERE_LOCAL_LLM_URL",
                                       "QUILLMERE_LOCAL_LLM_KEY",
                                       "QUILLMERE_LOCAL_LLM_MODEL",
                                       "QUILLMERE_LOCAL_LLM_PROTOCOL",
                                       "QUILLMERE_LOCAL_LLM_ALLOW_EXTERNAL",
                                       "QUILLMERE_LOCAL_PRIVACY_CENTER_HOST"};

constexpr milliseconds kRunningPoll{60};
constexpr milliseconds kStopPoll{10};
constexpr std::size_t kReadBuffer = 8192;
// How long the output readers may go on after the helper has been reaped.
constexpr milliseconds kReaderGrace{2000};

// One stop request handed to the waiter: the grace period of each stage.
struct StopRequest {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<milliseconds> timeout;  // guarded by mutex
};

// Set by the waiter once the run is over (or the waiter is gone).
struct ExitNotice {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;  // guarded by mutex
};

struct Run {
  std::shared_ptr<StopRequest> stop = std::make_shared<StopRequest>();
  std::mutex stdin_mutex;
  std::optional<Fd> stdin_pipe;  // guarded by stdin_mutex; taken out by stop
  std::shared_ptr<ExitNotice> exit = std::make_shared<ExitNotice>();
};

std::mutex& runs_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Guarded by runs_mutex(); taken after the activation lock when both are held.
std::map<std::string, std::shared_ptr<Run>>& runs() {
  static auto* table = new std::map<std::string, std::shared_ptr<Run>>();
  return *table;
}

std::shared_ptr<Run> find_run(const std::string& id) {
  std::lock_guard lock(runs_mutex());
  auto it = runs().find(id);
  return it == runs().end() ? nullptr : it->second;
}

void remove_run(const std::string& id) {
  std::lock_guard lock(runs_mutex());
  runs().erase(id);
}

base::Result<std::string> choose_program(const base::Json& req, const std::string& data_dir) {
  std::string path;
  if (auto it = req.find("helperPath"); it != req.end()) {
    if (!it->is_string() || !development_helper(it->get<std::string>())) {
      return base::fail(errors::kInvalidHelper);
    }
    path = it->get<std::string>();
  } else if (auto shipped = runtime::bundled()) {
    path = shipped->string();
  } else {
    auto installed = runtime::checked(data_dir);
    if (!installed) {
      return tl::unexpected(installed.error());
    }
    path = installed->string();
  }
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return base::fail(errors::kInvalidHelper);
  }
  return path;
}

bool allowed_key(const std::string& key) {
  for (const char* k : kAllowedEnv) {
    if (key == k) {
      return true;
    }
  }
  return false;
}

base::Result<std::vector<std::string>> environment(const base::Json& req) {
  std::vector<std::string> env;
  auto it = req.find("env");
  if (it == req.end()) {
    return env;
  }
  if (!it->is_object()) {
    return base::fail(errors::kInvalidEnv, "env is not an object");
  }
  for (const auto& [key, value] : it->items()) {  // byte-ordered keys
    if (!allowed_key(key) || !value.is_string() ||
        value.get_ref<const std::string&>().find('\0') != std::string::npos) {
      return base::fail(errors::kInvalidEnv, key);
    }
    env.push_back(key + "=" + value.get<std::string>());
  }
  return env;
}

struct Child {
  pid_t pid = -1;
  Fd in, out, err;
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// posix_spawn with the pipes on 0, 1 and 2; every other descriptor is close-on-exec. Signal
// dispositions and mask start from the defaults whatever the application set for itself.
base::Result<Child> start_child(const std::string& program, const std::vector<std::string>& env) {
  Child child;
  Fd in_read, out_write, err_write;
  if (!make_pipe(in_read, child.in) || !make_pipe(child.out, out_write) ||
      !make_pipe(child.err, err_write)) {
    return base::fail(errors::kHelperUnavailable, "pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> envp;
  for (const auto& entry : env) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return base::fail(errors::kHelperUnavailable, std::string("posix_spawn: ") + std::strerror(rc));
  }
  return child;
}

void send_line(const char* kind, const std::string& run_id, std::string line) {
  Events::try_send(EVENTS,
                   base::Json{{"kind", kind}, {"runId", run_id}, {"line", std::move(line)}});
}

// Returns false when the stream has to stop: the line is not UTF-8.
bool deliver(const char* kind, const std::string& run_id, std::string line) {
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  if (!base::is_valid_utf8(line)) {
    return false;
  }
  send_line(kind, run_id, std::move(line));
  return true;
}

// Lets the waiter end the readers of a helper that has exited while something it started
// still holds its output open; otherwise the run, and every stop of it, would never end.
struct ReaderControl {
  std::mutex mutex;
  std::condition_variable cv;
  int finished = 0;  // guarded by mutex
  Fd abandon{::eventfd(0, EFD_CLOEXEC)};

  void done() {
    std::lock_guard lock(mutex);
    ++finished;
    cv.notify_all();
  }
};

// Waits until the pipe can be read; false once the readers are abandoned and the pipe has
// nothing more ready.
bool wait_readable(int pipe, int abandon) {
  for (;;) {
    pollfd fds[2] = {{pipe, POLLIN, 0}, {abandon, POLLIN, 0}};
    if (::poll(fds, abandon >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (fds[0].revents != 0) {
      return true;
    }
    if (fds[1].revents != 0) {
      return false;
    }
  }
}

void read_lines(Fd pipe, const char* kind, const std::string& run_id,
                std::shared_ptr<ReaderControl> control) {
  std::string pending;
  char buffer[kReadBuffer];
  for (;;) {
    if (!wait_readable(pipe.get(), control->abandon.get())) {
      break;
    }
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n', start)) {
      if (!deliver(kind, run_id, pending.substr(start, lf - start))) {
        control->done();
        return;
      }
      start = lf + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    deliver(kind, run_id, std::move(pending));
  }
  control->done();
}

// Non-blocking reap; the exit code (0-255) or -1 for a signal, when the child has ended.
std::optional<int> try_reap(pid_t pid, bool block = false) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r < 0 && errno == ECHILD) {
      return -1;  // someone else reaped it: the status cannot be obtained
    }
    return std::nullopt;
  }
}

std::optional<int> poll_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto code = try_reap(pid)) {
      return code;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
}

// SIGTERM after one grace period, SIGKILL after the second.
int stop_stages(pid_t pid, milliseconds timeout) {
  if (auto code = poll_until(pid, std::chrono::steady_clock::now() + timeout)) {
    return *code;
  }
  ::kill(pid, SIGTERM);
  if (auto code = poll_until(pid, std::chrono::steady_clock::now() + timeout)) {
    return *code;
  }
  ::kill(pid, SIGKILL);
  return try_reap(pid, true).value_or(-1);
}

int wait_for_end(pid_t pid, StopRequest& stop) {
  for (;;) {
    if (auto code = try_reap(pid)) {
      return *code;
    }
    std::unique_lock lock(stop.mutex);
    if (stop.cv.wait_for(lock, kRunningPoll, [&] { return stop.timeout.has_value(); })) {
      milliseconds timeout = *stop.timeout;
      lock.unlock();
      return stop_stages(pid, timeout);
    }
  }
}

struct Waiter {
  std::string run_id;
  pid_t pid;
  std::shared_ptr<StopRequest> stop;
  std::shared_ptr<ExitNotice> exit;
  std::shared_ptr<ReaderControl> readers;
  std::thread out_reader, err_reader;

  void operator()() {
    int code = wait_for_end(pid, *stop);
    {
      std::unique_lock lock(readers->mutex);
      if (!readers->cv.wait_for(lock, kReaderGrace, [&] { return readers->finished == 2; })) {
        std::uint64_t one = 1;
        (void)!::write(readers->abandon.get(), &one, sizeof one);
      }
    }
    out_reader.join();
    err_reader.join();
    remove_run(run_id);
    Events::try_send(EVENTS, base::Json{{"kind", "exit"}, {"runId", run_id}, {"code", code}});
    std::lock_guard lock(exit->mutex);
    exit->done = true;
    exit->cv.notify_all();
  }
};

// Starts the three threads of a registered run. When one cannot be started, the helper is
// killed so the readers that did start reach end of file, and the run is withdrawn.
bool start_threads(const std::string& id, Child& child, const std::shared_ptr<Run>& run) {
  auto readers = std::make_shared<ReaderControl>();
  Waiter waiter{id, child.pid, run->stop, run->exit, readers, {}, {}};
  try {
    waiter.out_reader = std::thread(read_lines, std::move(child.out), "stdout", id, readers);
    waiter.err_reader = std::thread(read_lines, std::move(child.err), "stderr", id, readers);
    std::thread(std::move(waiter)).detach();
    return true;
  } catch (const std::system_error&) {
    ::kill(child.pid, SIGKILL);
    try_reap(child.pid, true);
    std::uint64_t one = 1;
    (void)!::write(readers->abandon.get(), &one, sizeof one);
    for (auto* t : {&waiter.out_reader, &waiter.err_reader}) {
      if (t->joinable()) {
        t->join();
      }
    }
    remove_run(id);
    std::lock_guard lock(run->exit->mutex);
    run->exit->done = true;  // a stop that found the run meanwhile must not wait forever
    run->exit->cv.notify_all();
    return false;
  }
}

}  // namespace

base::Result<std::string> spawn_at(const base::Json& req, const std::string& data_dir) {
  // Held to the end, so no component version is switched while a helper starts.
  std::lock_guard activation(runtime::activation_mutex());
  if (!req.is_object()) {
    return base::fail(errors::kInvalidHelper, "request is not an object");
  }
  auto program = choose_program(req, data_dir);
  if (!program) {
    return tl::unexpected(program.error());
  }
  auto env = environment(req);
  if (!env) {
    return tl::unexpected(env.error());
  }
  auto child = start_child(*program, *env);
  if (!child) {
    return tl::unexpected(child.error());
  }
  std::string id = std::to_string(NEXT.fetch_add(1));
  auto run = std::make_shared<Run>();
  run->stdin_pipe = std::move(child->in);
  {
    std::lock_guard lock(runs_mutex());
    runs()[id] = run;
  }
  if (!start_threads(id, *child, run)) {
    return base::fail(errors::kHelperUnavailable, "thread start failed");
  }
  return id;
}

namespace {

// A write to a pipe whose reader is gone must fail with EPIPE, not kill the application: the
// signal is blocked for this thread and a pending one is consumed afterwards.
bool write_all_no_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const bool ok = base::write_all(fd, base::as_bytes(data));
  const bool broke = !ok && errno == EPIPE;
  if (broke) {
    timespec zero{0, 0};
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

base::Status write(const std::string& run_id, const std::string& line) {
  auto run = find_run(run_id);
  if (!run) {
    return base::fail(errors::kNotRunning);
  }
  std::lock_guard lock(run->stdin_mutex);
  if (!run->stdin_pipe) {
    return base::fail(errors::kNotRunning, "input closed");
  }
  std::string framed = line + "\n";
  if (!write_all_no_sigpipe(run->stdin_pipe->get(), framed)) {
    return base::fail(errors::kPipeClosed);
  }
  return {};
}

void stop(const std::string& run_id, std::chrono::milliseconds timeout) {
  auto run = find_run(run_id);
  if (!run) {
    return;
  }
  {
    std::unique_lock lock(run->stdin_mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      run->stdin_pipe.reset();  // the helper reads end of file
    }
  }
  {
    std::lock_guard lock(run->stop->mutex);
    if (!run->stop->timeout) {
      run->stop->timeout = timeout;
    }
    run->stop->cv.notify_all();
  }
  std::unique_lock lock(run->exit->mutex);
  run->exit->cv.wait(lock, [&] { return run->exit->done; });
}

bool running() {
  std::lock_guard lock(runs_mutex());
  return !runs().empty();
}

}  // namespace quillmere::local_privacy
