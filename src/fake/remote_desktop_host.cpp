#include "src/fake/remote_desktop_host.hpp"

#include "src/fake/errors.hpp"
#include "src/fake/switch.hpp"

namespace quillmere::fake {

base::Json RemoteDesktopHost::status() {
  return {{"permissions",
           {{"screenRecording", "not_determined"},
            {"accessibility", "not_determined"},
            {"checkedAt", 0}}},
          {"displays", base::Json::array()}};
}

void RemoteDesktopHost::install() {
  ENABLED.store(true);
}

base::Result<base::Json> RemoteDesktopHost::call(std::string_view method,
                                                 const std::vector<base::Json>&) {
  if (method == "status") {
    return status();
  }
  return base::fail(errors::kUnknownMethod);
}

}  // namespace quillmere::fake
