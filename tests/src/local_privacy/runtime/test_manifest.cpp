// The application manifest of the runtime test executables (an object of each executable, so
// that it replaces the framework's weak default).
#include "platform/framework/manifest.hpp"

namespace framework {

std::string_view embedded_manifest_text() {
  return R"({"id":"cn.quillmere.test","version":"0.1.67",)"
         R"("updater":{"url":"https://127.0.0.1:9/app-updates/latest.json","publicKey":""}})";
}

}  // namespace framework
