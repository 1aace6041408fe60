// A stand-in for the application's main executable: starts a program of its own directory with a
// pipe on standard input, feeds that pipe with what it reads itself, and exits as the program
// did. With --stdin-file PATH the program gets that file as standard input instead; with
// --orphan the launcher exits at once and the program starts only once it has been re-parented.
//
//   launcher [--stdin-file PATH | --orphan] PROGRAM [ARGS...]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int first = 1;
  const char* stdin_file = nullptr;
  bool orphan = false;
  if (argc > 2 && std::strcmp(argv[1], "--stdin-file") == 0) {
    stdin_file = argv[2];
    first = 3;
  } else if (argc > 1 && std::strcmp(argv[1], "--orphan") == 0) {
    orphan = true;
    first = 2;
  }
  if (argc <= first) {
    std::fprintf(stderr, "usage: launcher [--stdin-file PATH] PROGRAM [ARGS...]\n");
    return 2;
  }
  std::array<char, 4096> self{};
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) {
    return 2;
  }
  std::string dir(self.data(), static_cast<std::size_t>(n));
  const std::string program = dir.substr(0, dir.rfind('/')) + "/" + argv[first];
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return 2;
  }
  const pid_t launcher = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    while (orphan && ::getppid() == launcher) {
      ::usleep(1000);
    }
    int input = stdin_file != nullptr ? ::open(stdin_file, O_RDONLY) : pipe_fds[0];
    ::dup2(input, STDIN_FILENO);
    std::vector<char*> args(argv + first, argv + argc);
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  if (orphan) {
    return 0;
  }
  std::array<char, 4096> buffer{};
  ssize_t got;
  while ((got = ::read(STDIN_FILENO, buffer.data(), buffer.size())) > 0) {
    if (::write(pipe_fds[1], buffer.data(), static_cast<std::size_t>(got)) != got) {
      break;
    }
  }
  ::close(pipe_fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
