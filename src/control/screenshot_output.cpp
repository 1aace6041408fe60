#include "src/control/screenshot_output.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/no_follow.hpp"
#include "platform/base/utf8.hpp"
#include "src/control/errors.hpp"
#include "src/control/roots.hpp"

namespace quillmere::control {
namespace fs = std::filesystem;

namespace {

bool within(const fs::path& inner, const fs::path& outer) {
  const auto a = base::path_components(inner);
  const auto b = base::path_components(outer);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

base::Result<Fd> open_shot_parent(const fs::path& parent, const std::optional<fs::path>& data_dir) {
  std::vector<fs::path> secure;
  if (data_dir) {
    const fs::path shots = temp_path_rule(*data_dir / "ui-control" / "shots");
    if (within(parent, shots)) {
      if (base::path_components(shots).size() < 2) {
        return base::fail(errors::kInvalidParams, "screenshot directory without a parent");
      }
      secure = {shots.parent_path(), shots};
    }
  }
  auto dir = walk_dir(parent, secure, true);
  if (!dir) {
    return base::fail(errors::kInvalidParams, error_kind_name(dir.error()));
  }
  return std::move(*dir);
}

}  // namespace

base::Result<ShotOutput> prepare_shot_dir(const fs::path& target,
                                          const std::optional<fs::path>& data_dir) {
  if (!target.has_parent_path() || target.parent_path() == target || !target.is_absolute()) {
    return base::fail(errors::kInvalidParams, "target without a parent");
  }
  const fs::path parent = temp_path_rule(target.parent_path());
  auto dir = open_shot_parent(parent, data_dir);
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  if (::faccessat(dir->get(), ".", W_OK | X_OK, 0) != 0) {
    return base::fail(errors::kInvalidParams, "screenshot directory not writable");
  }
  if (!validate_target(dir->get(), target) || !base::is_valid_utf8(target.string())) {
    return base::fail(errors::kInvalidParams, "screenshot target refused");
  }
  return ShotOutput{target.string(), std::move(*dir)};
}

base::Result<SavedShot> save_shot(ShotOutput output, base::ByteView png) {
  const base::Sha256Digest digest = base::sha256(png);
  auto written = atomic_write(output.dir.get(), output.path, png);
  output.dir.reset();
  if (!written) {
    const bool rule = written.error().kind == IoError::Kind::rule;
    return base::fail(rule ? errors::kInvalidParams : errors::kInternalError,
                      error_kind_name(written.error()));
  }
  return SavedShot{output.path, base::hex_lower(digest)};
}

}  // namespace quillmere::control
