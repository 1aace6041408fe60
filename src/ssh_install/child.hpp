#pragma once
// The SSH child: a pseudo-terminal pair, and a process started in a session of its own with
// that terminal as controlling terminal and pipes as standard input, output and error.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "src/ssh_install/terminate.hpp"

namespace quillmere::ssh_install {

struct Tty {
  int master = -1;
  int slave = -1;
};

// Opens a pair with default attributes and size, both close-on-exec, echo off on the slave,
// the master non-blocking. Error "start_failed" (errno text in the detail); nothing stays open.
[[nodiscard]] base::Result<Tty> open_tty();

// Clears ECHO and ECHONL on `fd`'s terminal at once (TCSANOW). False on failure.
bool disable_echo(int fd);

void close_fd(int& fd);

// A started child and the parent's ends of its pipes (-1 once closed).
class Child final : public ChildControl {
 public:
  // Starts `argv[0]` with `argv` and `env` (built by the caller before the fork, so the child
  // runs only async-signal-safe calls): SIGHUP ignored, a new session, `tty.slave` as the
  // controlling terminal, no descriptor but the three pipes. Error "start_failed" when the
  // fork, the pipes or the exec fail.
  [[nodiscard]] static base::Result<Child> spawn(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env,
                                                 const Tty& tty);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child() override;

  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_pipes();

  // The wait status once reaped.
  std::optional<int> status() const { return status_; }
  // A failed waitpid is remembered: the child's state can no longer be read.
  bool wait_failed() const { return wait_failed_; }

  bool has_exited() override;
  bool stdin_open() const override { return in_ != -1; }
  void write_interrupt() override;
  void close_stdin() override;
  void signal_group(int signal) override;
  void wait() override;

 private:
  Child(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}

  pid_t pid_;
  int in_;
  int out_;
  int err_;
  std::optional<int> status_;
  bool wait_failed_ = false;
};

}  // namespace quillmere::ssh_install
