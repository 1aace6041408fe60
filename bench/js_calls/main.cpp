// Figures for the JavaScript host: synchronous call rate and asynchronous round trips per
// second from JavaScript (in this process, against a trivial class), and the time from
// process start to the first line of bundle code (the application executable, started anew
// each time). Prints figures; asserts nothing.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/framework/application.hpp"
#include "platform/framework/function_table.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

framework::AsyncBody echo_body(framework::SystemServices, base::Json value) {
  co_return framework::Value::from_json(value);
}

framework::UiSet bench_set() {
  framework::UiSet set("bench-native");
  set.add_class(framework::ClassEntry{
      "BenchNative",
      {framework::sync_function<base::Json>(
           "BenchNative", "ping", {"value"},
           [](framework::CallHost&, base::Json) -> framework::BodyResult {
             return framework::Value(true);
           }),
       framework::async_function<base::Json>("BenchNative", "echo", {"value"}, echo_body)}});
  return set;
}

// Milliseconds from spawning the executable to the first byte it writes; negative on failure.
double time_to_first_line(const std::string& program, const std::string& bundle) {
  int out[2];
  if (pipe(out) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(bundle.c_str()),
                             nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  double ms = -1;
  char byte = 0;
  if (rc == 0 && read(out[0], &byte, 1) == 1) {
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  close(out[0]);
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  return ms;
}

void report_startup() {
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) {
    const double ms = time_to_first_line(QM_QUILLMERE_PATH, QM_BENCH_DIR "/startup.js");
    if (ms >= 0) {
      runs.push_back(ms);
    }
  }
  if (runs.empty()) {
    std::printf("process start to first bundle line: could not run %s\n", QM_QUILLMERE_PATH);
    return;
  }
  std::sort(runs.begin(), runs.end());
  std::printf("process start to first bundle line: median %.1f ms, best %.1f ms (%zu runs)\n",
              runs[runs.size() / 2], runs.front(), runs.size());
}

}  // namespace

int main() {
  report_startup();
  std::fflush(stdout);
  std::vector<framework::UiSet> sets;
  sets.push_back(framework::base_widget_set());
  sets.push_back(bench_set());
  framework::set_ui_sets(std::move(sets));
  std::string program = "qm_bench_js_calls";
  std::string bundle = QM_BENCH_DIR "/calls.js";
  char* argv[] = {program.data(), bundle.data(), nullptr};
  return framework::application_main(2, argv);
}
