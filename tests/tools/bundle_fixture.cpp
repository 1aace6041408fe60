#include "tests/tools/bundle_fixture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

extern char** environ;

namespace quillmere::tools::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) {
      out.push_back(std::move(entry));
    }
  }
  for (const auto& [key, value] : env) {
    if (!value.empty()) {
      out.push_back(key + "=" + value);
    }
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) {
    out.push_back(t.data());
  }
  out.push_back(nullptr);
  return out;
}

// Moves data between the child's pipes until both outputs end or time runs out.
bool pump(int in_fd, const std::string& input, int out_fd, int err_fd, RunResult& result) {
  std::size_t written = 0;
  const auto end = Clock::now() + std::chrono::seconds(20);
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || ::poll(fds, 3, static_cast<int>(left.count())) < 0) {
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fd);
          fd = -1;
        } else {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      written += n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n <= 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) {
    ::close(in_fd);
  }
  return true;
}

bool write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// A build with a real anchor has no test anchor to certify team keys with: nothing to run.
class AnchorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::string(QM_TEST_ANCHOR_SEED_FILE).empty()) {
      GTEST_SKIP() << "the build has a real code-signing anchor";
    }
  }
};

[[maybe_unused]] const auto* const anchor_environment =
    ::testing::AddGlobalTestEnvironment(new AnchorEnvironment());

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const std::string& input,
                      const std::map<std::string, std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  RunResult result;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = merged_environment(env);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(envs);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  const bool finished = pump(in[1], input, out[0], err[0], result);
  if (!finished) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (finished) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return result;
}

TestBundle::TestBundle(BundleOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/qm-tools-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  root_ = tmpl;
  if (std::string(QM_TEST_ANCHOR_SEED_FILE).empty()) {
    error_ = "no test anchor: the build has a real anchor key";
    return;
  }
  if (build() && options_.seal) {
    reseal();
  }
}

TestBundle::~TestBundle() {
  if (!root_.empty()) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

bool TestBundle::build() {
  fs::create_directories(macos());
  fs::create_directories(keychain_dir());
  fs::permissions(keychain_dir(), fs::perms::owner_all);
  std::vector<std::pair<std::string, std::string>> programs = {
      {QM_TEST_LAUNCHER_PATH, "launcher"}, {QM_SLATE_COFFER_PATH, "slate-coffer"}};
  if (options_.python_home && !std::string(QM_TIDAL_NOOK_PATH).empty()) {
    programs.emplace_back(QM_TIDAL_NOOK_PATH, "tidal-nook");
  }
  for (const auto& [from, name] : programs) {
    std::error_code ec;
    fs::copy_file(from, macos() / name, ec);
    if (ec) {
      error_ = "copy " + from + ": " + ec.message();
      return false;
    }
  }
  write_text(contents() / "Info.plist", "<plist><dict/></plist>\n");
  if (options_.python_home && !make_python_home()) {
    return false;
  }
  return true;
}

bool TestBundle::make_python_home() {
  // The system's standard library, linked entry by entry, so the daemon package can sit beside
  // it; links are sealed by their target text.
  const fs::path home = contents() / "Resources/tidal-nook";
  const fs::path stdlib = home / "lib/python3.11";
  fs::create_directories(stdlib);
  fs::create_directories(home / "bin");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/python3.11", ec)) {
    const std::string name = entry.path().filename();
    if (name != "site-packages" && name != "dist-packages" && name != "__pycache__") {
      fs::create_symlink(entry.path(), stdlib / name, ec);
    }
  }
  if (ec) {
    error_ = "python home: " + ec.message();
    return false;
  }
  return write_text(stdlib / "node_daemon/__init__.py", "") &&
         write_text(stdlib / "node_daemon/tidal_nook_desktop.py", options_.daemon_script);
}

bool TestBundle::reseal() {
  const fs::path team_seed = root_ / "team.seed";
  fs::remove(team_seed);
  RunResult key = run_process({QM_SEAL_TOOL_PATH, "keygen", team_seed.string()});
  RunResult cert = run_process(
      {QM_SEAL_TOOL_PATH, "certify", QM_TEST_ANCHOR_SEED_FILE, options_.team_id, trimmed(key.out)});
  RunResult sealed = run_process({QM_SEAL_TOOL_PATH, "seal", bundle().string(), options_.bundle_id,
                                  options_.main_executable, options_.team_id, team_seed.string(),
                                  trimmed(cert.out)});
  if (key.status != 0 || cert.status != 0 || sealed.status != 0) {
    error_ = "sealing failed: " + key.err + cert.err + sealed.err;
    return false;
  }
  return true;
}

RunResult TestBundle::launch(const std::vector<std::string>& args, const std::string& input,
                             std::map<std::string, std::string> env,
                             const std::string& launcher_name) const {
  std::vector<std::string> argv = {(macos() / launcher_name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  env.emplace("QUILLMERE_KEYCHAIN_DIR", keychain_dir().string());
  return run_process(argv, input, env);
}

}  // namespace quillmere::tools::testing
