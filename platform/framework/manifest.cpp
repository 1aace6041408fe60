#include "platform/framework/manifest.hpp"

#include <cstdio>
#include <cstdlib>

namespace framework {

__attribute__((weak)) std::string_view embedded_manifest_text() {
  return "{}";
}

const base::Json& manifest() {
  static const auto* parsed = [] {
    auto json = base::parse_json_strict(embedded_manifest_text());
    if (!json || !json->is_object()) {
      // The build embeds the manifest; a broken one is a build defect, not a run-time state.
      std::fprintf(stderr, "fatal: the embedded application manifest is not a JSON object\n");
      std::abort();
    }
    return new base::Json(std::move(*json));
  }();
  return *parsed;
}

}  // namespace framework
