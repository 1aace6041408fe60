#include "src/control/roots.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/base/atomic_replace.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/no_follow.hpp"

namespace quillmere::control {
namespace fs = std::filesystem;

IoResult<Roots> Roots::system() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
      home = found->pw_dir;
    }
  }
  if (home.empty()) {
    return rule_error();
  }
  Roots roots;
  roots.state = fs::path(home) / ".config" / "quillmere" / "ui-control";
  return roots;
}

IoResult<fs::path> Roots::socket(std::uint32_t pid, bool create) const {
  const std::string name = "ctl-" + std::to_string(pid) + ".sock";
  fs::path candidate = state / name;
  if (candidate.native().size() <= 95) {
    return candidate;
  }
  const fs::path dir = temp / ("qlm-ui-" + std::to_string(::geteuid()));
  const fs::path walked = temp_path_rule(dir);
  auto handle = walk_dir(walked, {walked}, create);
  if (!handle) {
    return tl::unexpected(handle.error());
  }
  return dir / name;
}

fs::path temp_path_rule(const fs::path& path) {
  return path;
}

IoResult<Fd> walk_dir(const fs::path& path, const std::vector<fs::path>& secure, bool create) {
  const std::vector<std::string> names = base::path_components(path);
  std::vector<std::vector<std::string>> wanted;
  for (const fs::path& s : secure) {
    wanted.push_back(base::path_components(s));
  }
  base::WalkOptions options;
  options.create_from = create ? 0 : base::WalkOptions::kNever;
  options.on_dir = [&](int dir, std::size_t walked) -> base::FsStatus {
    for (const auto& w : wanted) {
      if (w.size() == walked && std::equal(w.begin(), w.end(), names.begin())) {
        return base::secure_dir(dir);
      }
    }
    return {};
  };
  auto dir = base::walk_no_follow(path, options);
  if (!dir) {
    return from_fs(dir.error());
  }
  return std::move(*dir);
}

IoResult<std::string> validate_target(int dir, const fs::path& target) {
  std::string name = target.filename().string();
  if (auto ok = base::check_replaceable(dir, name); !ok) {
    return from_fs(ok.error());
  }
  return name;
}

IoStatus atomic_write(int dir, const fs::path& target, base::ByteView bytes) {
  auto name = validate_target(dir, target);
  if (!name) {
    return tl::unexpected(name.error());
  }
  if (auto ok = base::atomic_replace(dir, *name, bytes, {.mode = 0600, .exact_mode = true}); !ok) {
    return from_fs(ok.error());
  }
  return {};
}

IoStatus remove_owned(const fs::path& path, bool socket) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return system_error(errno);
  }
  const bool kind_ok = socket ? S_ISSOCK(st.st_mode) : S_ISREG(st.st_mode);
  if (!kind_ok || st.st_uid != ::geteuid()) {
    return rule_error();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return system_error(errno);
  }
  return {};
}

std::string token() {
  std::uint8_t bytes[32];
  if (!base::secure_random(bytes)) {
    // The kernel's random source does not fail once the system has booted; a token we cannot
    // make safely must not be made at all.
    std::abort();
  }
  std::string text = base::hex_lower(base::ByteView(bytes, sizeof bytes));
  base::secure_wipe(bytes, sizeof bytes);
  return text;
}

}  // namespace quillmere::control
