// Figures for the JavaScript host: call rates, asynchronous round trips and events per second
// from JavaScript (in this process, against a trivial class; see calls.js, which runs Node
// anchors beside them), and the time from process start to the first line of bundle code (the
// application executable, started anew each time) beside Node and Python, and the default
// bundle's peak memory. Prints figures; asserts nothing.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/application.hpp"
#include "platform/framework/function_table.hpp"
#include "src/events.hpp"
#include "src/on_event.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

framework::AsyncBody echo_body(framework::SystemServices, base::Json value) {
  co_return framework::Value::from_json(value);
}

quillmere::Events& bench_events() {
  static auto* events = new quillmere::Events();
  return *events;
}

// Sends `count` progress-like events from a thread of its own, as a download would.
framework::BodyResult emit(framework::CallHost&, std::uint32_t count) {
  std::thread([count] {
    for (std::uint32_t i = 0; i < count; ++i) {
      quillmere::Events::try_send(
          bench_events(),
          {{"event", "progress"}, {"downloadId", "d1"}, {"loadedBytes", i}, {"totalBytes", count}});
    }
  }).detach();
  return framework::Value();
}

// Runs one of the Node anchors beside this file with `count`; its rate, or -1 when Node did not
// run. Blocks the engine thread meanwhile, which only this bench may do.
double node_rate(const char* script, std::uint32_t count) {
  const std::string command =
      std::string("node " QM_BENCH_DIR "/") + script + " " + std::to_string(count) + " 2>/dev/null";
  FILE* node = popen(command.c_str(), "r");
  char line[64] = {};
  const bool read = node != nullptr && std::fgets(line, sizeof line, node) != nullptr;
  if (node != nullptr) {
    pclose(node);
  }
  return read ? std::strtod(line, nullptr) : -1;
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
       framework::async_function<base::Json>("BenchNative", "echo", {"value"}, echo_body),
       quillmere::on_event_function("BenchNative", bench_events()),
       framework::sync_function<std::uint32_t>("BenchNative", "emit", {"count"}, emit),
       framework::sync_function<std::string>(
           "BenchNative", "text", {"text"},
           [](framework::CallHost&, std::string text) -> framework::BodyResult {
             return framework::Value(std::move(text));
           }),
       framework::sync_function<std::uint32_t>(
           "BenchNative", "cloneAnchor", {"count"},
           [](framework::CallHost&, std::uint32_t count) -> framework::BodyResult {
             return framework::Value(node_rate("anchor_clone.js", count));
           }),
       framework::sync_function<std::uint32_t>(
           "BenchNative", "eventAnchor", {"count"},
           [](framework::CallHost&, std::uint32_t count) -> framework::BodyResult {
             return framework::Value(node_rate("anchor_events.js", count));
           })}});
  return set;
}

struct Run {
  double first_line_ms = -1;  // negative on failure
  long peak_kib = 0;          // the child's peak resident memory
};

// From spawning `argv` to the first byte it writes, and its peak memory once it has ended.
Run run_once(const std::vector<std::string>& args) {
  Run run;
  int out[2];
  if (pipe(out) != 0) {
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  char byte = 0;
  if (rc == 0 && read(out[0], &byte, 1) == 1) {
    run.first_line_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  char rest[4096];
  while (read(out[0], rest, sizeof rest) > 0) {
  }
  close(out[0]);
  if (rc == 0) {
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.peak_kib = usage.ru_maxrss;
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Start to first line of a one-line bundle beside Node and Python doing the same, run in turn
// so that the machine's drift touches all three alike; and the default bundle's peak memory.
void report_startup() {
  const std::vector<std::vector<std::string>> commands = {
      {QM_QUILLMERE_PATH, QM_BENCH_DIR "/startup.js"},
      {"node", "-e", "console.log('first line')"},
      {"python3", "-c", "print('first line')"}};
  const char* labels[] = {"quillmere one-line bundle", "node -e", "python3 -c"};
  std::vector<std::vector<double>> ms(commands.size());
  for (int round = 0; round < 7; ++round) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const Run run = run_once(commands[c]);
      if (run.first_line_ms >= 0) {
        ms[c].push_back(run.first_line_ms);
      }
    }
  }
  std::printf("process start to first line (median of 7, best):\n");
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const double best = ms[c].empty() ? -1 : *std::min_element(ms[c].begin(), ms[c].end());
    std::printf("  %-28s %7.1f ms  %7.1f ms\n", labels[c], median(ms[c]), best);
  }
  std::printf("  quillmere / node: %.2fx   quillmere / python3: %.2fx\n",
              median(ms[0]) / median(ms[1]), median(ms[0]) / median(ms[2]));
  std::vector<double> peaks;
  for (int round = 0; round < 7; ++round) {
    peaks.push_back(static_cast<double>(run_once({QM_QUILLMERE_PATH}).peak_kib));
  }
  std::printf("default bundle peak memory: median %.1f MiB, best %.1f MiB (7 runs)\n",
              median(peaks) / 1024, *std::min_element(peaks.begin(), peaks.end()) / 1024);
}

}  // namespace

// `qm_bench_js_calls [figure ...]`: "startup" and the figures of calls.js ("calls", "objects",
// "strings", "async", "events"); none runs them all.
int main(int argc, char** argv) {
  std::vector<std::string> figures(argv + 1, argv + argc);
  const auto startup = std::find(figures.begin(), figures.end(), "startup");
  if (figures.empty() || startup != figures.end()) {
    report_startup();
    std::fflush(stdout);
    if (startup != figures.end()) {
      figures.erase(startup);
      if (figures.empty()) {
        return 0;
      }
    }
  }
  std::vector<framework::UiSet> sets;
  sets.push_back(framework::base_widget_set());
  sets.push_back(bench_set());
  framework::set_ui_sets(std::move(sets));
  std::vector<std::string> args = {"qm_bench_js_calls", QM_BENCH_DIR "/calls.js"};
  args.insert(args.end(), figures.begin(), figures.end());
  std::vector<char*> app_argv;
  for (auto& a : args) {
    app_argv.push_back(a.data());
  }
  app_argv.push_back(nullptr);
  return framework::application_main(static_cast<int>(args.size()), app_argv.data());
}
