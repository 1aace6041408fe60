// The manifest of the helper test executable: an unsigned development build, whose identity
// ends in ".dev", so the development override may start the test's helpers.
#include "platform/framework/manifest.hpp"

namespace framework {

std::string_view embedded_manifest_text() {
  return R"({"id":"cn.quillmere.app.dev","version":"0.1.67"})";
}

}  // namespace framework
