#include "src/local_privacy/helper_selection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/framework/manifest.hpp"

namespace quillmere::local_privacy {

std::mutex ACTIVATION;

namespace {

SelectionHooks& hooks() {
  static SelectionHooks* value = new SelectionHooks();
  return *value;
}

std::optional<std::string> manifest_id() {
  const auto& manifest = framework::manifest();
  auto id = manifest.find("id");
  if (id == manifest.end() || !id->is_string()) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

bool is_kind(const std::filesystem::path& path, mode_t kind) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

bool ends_with_dev(const std::string& id) {
  return id.size() >= 4 && id.compare(id.size() - 4, 4, ".dev") == 0;
}

}  // namespace

void set_selection_hooks(SelectionHooks value) {
  hooks() = std::move(value);
}

std::optional<std::filesystem::path> bundled_beside(const std::filesystem::path& executable) {
  auto helper = executable.parent_path() / "local-privacy";
  auto resources = helper.parent_path().parent_path() / "Resources" / "local-privacy";
  if (!is_kind(helper, S_IFREG) || !is_kind(resources, S_IFDIR)) {
    return std::nullopt;
  }
  return helper;
}

std::optional<std::filesystem::path> bundled() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::nullopt;
  }
  return bundled_beside(executable);
}

bool development_helper(const std::string& path) {
  const char* named = std::getenv(kDevelopmentHelperVariable);
  if (named == nullptr || path != named) {
    return false;
  }
  const auto& h = hooks();
  if (h.team && h.team()) {
    return false;  // a team-signed build never runs a helper named by the page
  }
  auto id = h.app_id ? h.app_id() : manifest_id();
  return id && ends_with_dev(*id);
}

base::Result<std::filesystem::path> checked(const std::filesystem::path& data_dir) {
  const auto& h = hooks();
  if (!h.installed) {
    return base::fail("component_not_installed", "no component runtime linked");
  }
  return h.installed(data_dir);
}

}  // namespace quillmere::local_privacy
