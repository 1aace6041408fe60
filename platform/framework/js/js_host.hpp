#pragma once
// The JavaScript host: runs the bundle named on the command line, or the bundle built into the
// executable, in a JavaScript context on the engine thread.

#include <string_view>

#include "platform/framework/application.hpp"

namespace framework::js {

// The bundle built into the executable. Empty unless the executable links a strong
// definition (the build generates one from the application's default bundle).
std::string_view embedded_default_bundle();

class JsHost final : public ScriptHost {
 public:
  // Engine thread. An unreadable bundle ends the application with status 1, a missing one
  // (no bundle named and none built in) with status 2.
  void start(const ClassRegistry& registry, std::vector<std::string> args,
             std::function<void(int)> exit) override;
};

}  // namespace framework::js
