#include "src/local_privacy/runtime/selection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/base64.hpp"
#include "src/local_privacy/runtime/archive.hpp"
#include "src/local_privacy/runtime/code_signing.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/errors.hpp"
#include "src/local_privacy/runtime/feed.hpp"

namespace quillmere::local_privacy::runtime {

namespace fs = std::filesystem;

std::optional<fs::path> bundled() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::nullopt;
  }
  const fs::path helper = exe.parent_path() / "local-privacy";
  const fs::path resources = exe.parent_path().parent_path() / "Resources" / "local-privacy";
  struct stat st {};
  if (::lstat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  if (::lstat(resources.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return helper;
}

base::Result<fs::path> checked(const fs::path& data_dir) {
  const fs::path root = runtime_root(data_dir);
  auto state = load(root);
  if (!state) {
    return base::fail(state.error());
  }
  const auto& signed_member = (*state)["signed"];
  const auto& signature = (*state)["signature"];
  auto feed = signed_member.is_string() ? base::base64_decode(signed_member.get<std::string>())
                                        : base::Result<base::Bytes>();
  if (!signed_member.is_string() || !feed || !signature.is_string()) {
    return base::fail(errors::kComponentInvalid, "state file without its feed");
  }
  auto team = apple::team();
  if (!team) {
    return base::fail(team.error());
  }
  auto release = parse(*feed, signature.get<std::string>(), *team);
  if (!release) {
    return base::fail(release.error());
  }
  if (*state != release->state) {
    return base::fail(errors::kComponentInvalid, "state file differs from its feed");
  }
  const fs::path dir = root / "versions" / release->version;
  archive::Expected expected{release->application_id, release->version, release->entry.team_id,
                             release->entry.manifest_sha256};
  if (auto ok = archive::verify(dir, expected, nullptr); !ok) {
    return base::fail(ok.error());
  }
  return dir / "bin" / "local-privacy";
}

}  // namespace quillmere::local_privacy::runtime
