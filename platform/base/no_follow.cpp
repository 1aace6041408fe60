#include "platform/base/no_follow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

using Call = FsError::Call;

constexpr int kReadFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kSearchFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FsResult<OwnedFd> open_step(int parent, const std::string& name, int flags, bool create) {
  OwnedFd fd(::openat(parent, name.c_str(), flags));
  if (!fd.valid() && create && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fs_system_error(Call::make_dir, errno);
    }
    fd.reset(::openat(parent, name.c_str(), flags));
  }
  if (!fd.valid()) {
    return fs_system_error(Call::open, errno);
  }
  return fd;
}

bool owned_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const std::filesystem::path& part : path.relative_path()) {
    if (!part.empty()) {
      out.push_back(part.string());
    }
  }
  return out;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string::npos;
}

FsResult<OwnedFd> walk_from(OwnedFd start, const std::vector<std::string>& names,
                            const WalkOptions& options) {
  OwnedFd current = std::move(start);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!is_plain_name(names[i])) {
      return fs_rule_error();
    }
    const bool last = i + 1 == names.size();
    const int flags = options.search_only_on_the_way && !last ? kSearchFlags : kReadFlags;
    auto next = open_step(current.get(), names[i], flags, i >= options.create_from);
    if (!next) {
      return tl::unexpected(next.error());
    }
    current = std::move(*next);
    if (options.on_dir) {
      if (auto ok = options.on_dir(current.get(), i + 1); !ok) {
        return tl::unexpected(ok.error());
      }
    }
  }
  return current;
}

FsResult<OwnedFd> walk_no_follow(const std::filesystem::path& path, const WalkOptions& options) {
  if (!path.is_absolute()) {
    return fs_rule_error();
  }
  const std::vector<std::string> names = path_components(path);
  const int flags =
      options.search_only_on_the_way && !names.empty() ? kSearchFlags : kReadFlags & ~O_NOFOLLOW;
  OwnedFd root(::open("/", flags));
  if (!root.valid()) {
    return fs_system_error(Call::open_root, errno);
  }
  return walk_from(std::move(root), names, options);
}

FsStatus check_owned_file(int fd, bool single_link) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fs_system_error(Call::stat, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (single_link && st.st_nlink != 1)) {
    return fs_rule_error();
  }
  return {};
}

FsStatus secure_dir(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fs_system_error(Call::stat, errno);
  }
  if (!owned_dir(st)) {
    return fs_rule_error();
  }
  if ((st.st_mode & 07777) == 0700) {
    return {};
  }
  if (::fchmod(fd, 0700) != 0) {
    return fs_system_error(Call::chmod, errno);
  }
  if (::fstat(fd, &st) != 0) {
    return fs_system_error(Call::stat, errno);
  }
  if (!owned_dir(st) || (st.st_mode & 07777) != 0700) {
    return fs_rule_error();
  }
  return {};
}

FsStatus force_mode(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return fs_system_error(Call::stat, errno);
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    return fs_system_error(Call::chmod, errno);
  }
  return {};
}

FsStatus check_replaceable(int dir, const std::string& name) {
  if (!is_plain_name(name)) {
    return fs_rule_error();
  }
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return {};
    }
    return fs_system_error(Call::stat, errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fs_rule_error();
  }
  return {};
}

}  // namespace base
