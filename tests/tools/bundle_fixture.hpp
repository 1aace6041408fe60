#pragma once
// A sealed test bundle holding the helper programs and a launcher that plays the application,
// and a runner for processes with their standard streams and environment under the test's
// control.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillmere::tools::testing {

struct RunResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it could not start or timed out
  std::string out;
  std::string err;
};

// Runs `argv` with `input` on a pipe as standard input and the environment of the test plus
// `env` (an empty value removes the variable). Kills the process after 20 s.
RunResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                      const std::map<std::string, std::string>& env = {});

struct BundleOptions {
  std::string bundle_id = QM_TOOLS_BUNDLE_ID;
  std::string team_id = QM_TOOLS_TEAM_ID;
  std::string main_executable = "MacOS/launcher";
  bool seal = true;
  bool python_home = false;   // a Python home under Resources/tidal-nook
  std::string daemon_script;  // the body of node_daemon/tidal_nook_desktop.py
};

class TestBundle {
 public:
  // Builds and seals the bundle in a new temporary directory; check ok() before use.
  explicit TestBundle(BundleOptions options = {});
  ~TestBundle();
  TestBundle(const TestBundle&) = delete;
  TestBundle& operator=(const TestBundle&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bundle() const { return root_ / "Test.app"; }
  std::filesystem::path contents() const { return bundle() / "Contents"; }
  std::filesystem::path macos() const { return contents() / "MacOS"; }
  std::filesystem::path keychain_dir() const { return root_ / "keychain"; }

  // Seals again, e.g. after a change that should be covered.
  bool reseal();

  // Runs the launcher `launcher_name` of Contents/MacOS with `args` (the program's name first)
  // and the bundle's own keychain directory.
  RunResult launch(const std::vector<std::string>& args, const std::string& input = "",
                   std::map<std::string, std::string> env = {},
                   const std::string& launcher_name = "launcher") const;

 private:
  bool build();
  bool make_python_home();

  BundleOptions options_;
  std::filesystem::path root_;
  std::string error_;
};

}  // namespace quillmere::tools::testing
