#pragma once
// The framework's application entry: the process main hands it the UI sets and the component
// hook, then runs `application_main`, whose result is the process exit status.
//
// The process main thread runs the main queue; the engine thread starts after the sets are
// merged and runs the script host, which decides when the application ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/framework/ui_set.hpp"

namespace framework {

// The stand-in framework has no components of its own to offer.
struct ComponentRegistry {};

// Replaces any list handed over earlier. Main thread, before `application_main`.
void set_ui_sets(std::vector<UiSet> sets);
void set_components(std::function<void(ComponentRegistry&)> hook);

// What runs the application's script once the engine has started.
class ScriptHost {
 public:
  virtual ~ScriptHost() = default;
  // Engine thread. `args` are the command-line arguments after the program name (see
  // `parse_launch_options`). `exit(code)` ends the application with that status; any thread.
  virtual void start(const ClassRegistry& registry, std::vector<std::string> args,
                     std::function<void(int)> exit) = 0;
};

// Installs the host that `application_main` starts; without one it starts the default host.
void set_script_host(std::unique_ptr<ScriptHost> host);

// The default host: the JavaScript host when the executable links it (it supplies a strong
// definition), otherwise a built-in host that lists the registered classes and exits with 0.
std::unique_ptr<ScriptHost> make_default_script_host();

// The command line `quillmere [--headless] [BUNDLE.js] [ARGS...]`. Options come before the
// bundle; everything after the bundle belongs to the bundle, and `--` ends the options.
struct LaunchOptions {
  bool headless = false;              // install every fake before the bundle runs
  std::optional<std::string> bundle;  // absent: the bundle built into the executable
  std::vector<std::string> args;      // handed to the bundle
  bool help = false;                  // `--help`: print the usage and exit with 0
};

// Fails with "usage" (an unknown option; the detail names it).
[[nodiscard]] base::Result<LaunchOptions> parse_launch_options(
    const std::vector<std::string>& args);

extern const char* const kUsage;

// Merges the sets (a duplicate class or fake name stops the start with status 1), checks the
// command line (a usage error ends with status 2), installs every fake in registration order
// when `--headless` is given, starts the engine thread and the script host, runs the main
// queue until the host exits, and returns the exit code reduced to 8 bits.
int application_main(int argc, char** argv);

// The merged registry of the running application; null before `application_main` merged it.
const ClassRegistry* running_registry();

}  // namespace framework
