#pragma once
// A child process of the benchmark: started with its own environment additions, its standard
// output read line by line on a thread (and echoed with a prefix when asked), its CPU time read
// from /proc, stopped with SIGTERM and then SIGKILL.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rd_bench {

class Child {
 public:
  // Null when fork or exec fails.
  static std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env,
                                      std::string echo_prefix = {});
  ~Child();

  pid_t pid() const { return pid_; }
  // The rest of the first output line that starts with `prefix` + " ", waiting up to `limit`.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::seconds limit);

 private:
  Child() = default;
  void read_lines(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  std::string echo_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// CPU seconds (user + system) of a process, or of one thread of it when `tid` is given.
double cpu_seconds(pid_t pid, std::optional<pid_t> tid = std::nullopt);

}  // namespace rd_bench
