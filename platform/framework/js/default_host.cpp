// Compiled into every executable that links the JavaScript host, so that the framework's
// application main starts it instead of its built-in class listing.

#include "platform/framework/js/js_host.hpp"

namespace framework {

std::unique_ptr<ScriptHost> make_default_script_host() {
  return std::make_unique<js::JsHost>();
}

}  // namespace framework
