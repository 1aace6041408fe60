#include "src/local_privacy/helper_selection.hpp"

#include <cstdlib>

#include "src/local_privacy/runtime/code_signing.hpp"
#include "src/local_privacy/runtime/config.hpp"

namespace quillmere::local_privacy {

bool development_rule(std::string_view path, const char* variable, bool has_team,
                      const std::optional<std::string>& app_id) {
  if (variable == nullptr || path != variable || has_team || !app_id) {
    return false;
  }
  const std::string& id = *app_id;
  return id.size() >= 4 && id.compare(id.size() - 4, 4, ".dev") == 0;
}

bool development_helper(const std::string& path) {
  const auto& id = runtime::config()["id"];
  std::optional<std::string> app_id;
  if (id.is_string()) {
    app_id = id.get<std::string>();
  }
  // A team-signed build never runs a helper named by the page.
  bool has_team = runtime::apple::team().has_value();
  return development_rule(path, std::getenv(kDevelopmentHelperVariable), has_team, app_id);
}

}  // namespace quillmere::local_privacy
