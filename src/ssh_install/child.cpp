#include "src/ssh_install/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/ssh_install/errors.hpp"

namespace quillmere::ssh_install {
namespace {

tl::unexpected<base::Error> failed(const char* what, int err = errno) {
  return base::fail(errors::kStartFailed, std::string(what) + ": " + std::strerror(err));
}

bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Child side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_exec(char* const* argv, char* const* envp, int in, int out, int err,
                             int master, int slave, int report) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &sa, nullptr);
  // The parent ignores SIGPIPE and may block signals in this thread; ssh expects neither.
  sa.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int code = 0;
  // Lift every descriptor we use above 2 first (only possible when the parent runs with a
  // standard stream closed), so that no dup2 below overwrites one of them.
  for (int* fd : {&in, &out, &err, &master, &slave, &report}) {
    if (code == 0 && *fd < 3 && (*fd = fcntl(*fd, F_DUPFD_CLOEXEC, 3)) == -1) {
      code = errno;
    }
  }
  if (code == 0 && (setsid() == -1 || ioctl(slave, TIOCSCTTY, 0) == -1)) {
    code = errno;
  }
  const int from[3] = {in, out, err};
  for (int target = 0; target < 3 && code == 0; ++target) {
    if (dup2(from[target], target) == -1) {
      code = errno;
    }
  }
  if (code == 0) {
    close(master);
    close(slave);
    // Nothing else reaches ssh, even descriptors other code opened without close-on-exec.
    // The report pipe is close-on-exec and must stay open until the exec.
    for (int fd = 3; fd < report; ++fd) {
      close(fd);
    }
    syscall(SYS_close_range, static_cast<unsigned>(report) + 1, ~0U, 0U);
    execve(argv[0], argv, envp);
    code = errno;
  }
  if (report >= 0) {
    ssize_t ignored = write(report, &code, sizeof code);
    (void)ignored;
  }
  _exit(127);
}

std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

void close_fd(int& fd) {
  if (fd != -1) {
    close(fd);
    fd = -1;
  }
}

bool disable_echo(int fd) {
  termios attrs{};
  if (tcgetattr(fd, &attrs) != 0) {
    return false;
  }
  attrs.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  return tcsetattr(fd, TCSANOW, &attrs) == 0;
}

base::Result<Tty> open_tty() {
  Tty tty;
  tty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty.master == -1) {
    return failed("posix_openpt");
  }
  if (grantpt(tty.master) != 0 || unlockpt(tty.master) != 0) {
    int err = errno;
    close_fd(tty.master);
    return failed("unlockpt", err);
  }
  // TIOCGPTPEER opens the slave without a path lookup (Linux 4.13).
  tty.slave = ioctl(tty.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty.slave == -1) {
    char name[128];
    if (ptsname_r(tty.master, name, sizeof name) == 0) {
      tty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  if (tty.slave == -1 || !disable_echo(tty.slave) || !set_nonblocking(tty.master)) {
    int err = errno;
    close_fd(tty.slave);
    close_fd(tty.master);
    return failed("pseudo-terminal", err);
  }
  return tty;
}

base::Result<Child> Child::spawn(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& env, const Tty& tty) {
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
      pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return failed("pipe2", e);
  }
  pid_t pid = fork();
  if (pid == -1) {
    int e = errno;
    close_all();
    return failed("fork", e);
  }
  if (pid == 0) {
    child_exec(args.data(), envp.data(), in[0], out[1], err[1], tty.master, tty.slave, report[1]);
  }
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  // The report pipe closes at a successful exec; otherwise it carries the child's errno.
  int code = 0;
  ssize_t n;
  do {
    n = read(report[0], &code, sizeof code);
  } while (n == -1 && errno == EINTR);
  close_fd(report[0]);
  Child child(pid, in[1], out[0], err[0]);
  if (n > 0) {
    child.wait();
    return failed("exec", code);
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      in_(other.in_),
      out_(other.out_),
      err_(other.err_),
      status_(other.status_),
      wait_failed_(other.wait_failed_) {
  other.pid_ = -1;
  other.in_ = other.out_ = other.err_ = -1;
}

Child::~Child() {
  close_stdin();
  close_pipes();
}

void Child::close_pipes() {
  close_fd(out_);
  close_fd(err_);
}

bool Child::has_exited() {
  if (status_ || wait_failed_ || pid_ <= 0) {
    return true;
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG);
  } while (r == -1 && errno == EINTR);
  if (r == pid_) {
    status_ = status;
  } else if (r == -1) {
    wait_failed_ = true;
  }
  return r != 0;
}

void Child::write_interrupt() {
  const char etx = 0x03;
  ssize_t ignored = write(in_, &etx, 1);
  (void)ignored;
}

void Child::close_stdin() {
  close_fd(in_);
}

void Child::signal_group(int signal) {
  // Never signal after the child was reaped: its process-group id may be reused.
  if (pid_ > 0 && !status_ && !wait_failed_) {
    kill(-pid_, signal);
  }
}

void Child::wait() {
  if (status_ || wait_failed_ || pid_ <= 0) {
    return;
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r == -1 && errno == EINTR);
  if (r == pid_) {
    status_ = status;
  } else {
    wait_failed_ = true;
  }
}

}  // namespace quillmere::ssh_install
