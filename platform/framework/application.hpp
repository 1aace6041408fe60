#pragma once
// The framework's application entry: the process main hands it the UI sets and the component
// hook, then runs `application_main`, whose result is the process exit status.
//
// The process main thread runs the main queue; the engine thread starts after the sets are
// merged and runs the script host, which decides when the application ends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  // Engine thread. `exit(code)` ends the application with that status; any thread.
  virtual void start(const ClassRegistry& registry, std::vector<std::string> args,
                     std::function<void(int)> exit) = 0;
};

// Installs the host that `application_main` starts; without one a built-in host lists the
// registered classes and exits with status 0.
void set_script_host(std::unique_ptr<ScriptHost> host);

// Merges the sets (a duplicate class or fake name stops the start with status 1), starts the
// engine thread and the script host, runs the main queue until the host exits, and returns
// the exit code reduced to 8 bits.
int application_main(int argc, char** argv);

// The merged registry of the running application; null before `application_main` merged it.
const ClassRegistry* running_registry();

}  // namespace framework
