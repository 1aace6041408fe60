#include "src/offline/stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "src/offline/errors.hpp"

namespace quillmere::offline {
namespace {

using Walk = tl::expected<StoragePair, std::error_code>;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

Walk walk_at(int parent_fd, const char* name, bool is_root);

// Sums the entries of the directory open at `fd` (the descriptor passes to the stream).
Walk walk_directory(int fd) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const auto error = last_error();
    ::close(fd);
    return tl::unexpected(error);
  }
  StoragePair sum;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return tl::unexpected(last_error());
      }
      return sum;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    auto part = walk_at(::dirfd(dir.get()), entry->d_name, false);
    if (!part) {
      return part;
    }
    sum.total_bytes += part->total_bytes;
    sum.file_count += part->file_count;
  }
}

// Walks `name` relative to `parent_fd`. Below the root, an entry that is gone by the time it
// is read counts as nothing.
Walk walk_at(int parent_fd, const char* name, bool is_root) {
  auto gone_or = [is_root](std::error_code error) -> Walk {
    if (!is_root && error == std::errc::no_such_file_or_directory) {
      return StoragePair{};
    }
    return tl::unexpected(error);
  };
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return gone_or(last_error());
  }
  if (S_ISREG(st.st_mode)) {
    return StoragePair{static_cast<std::uint64_t>(st.st_size), 1};
  }
  if (!S_ISDIR(st.st_mode)) {
    return StoragePair{};
  }
  // O_NOFOLLOW: the directory may have been replaced by a link since it was examined.
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return StoragePair{};
    }
    return gone_or(last_error());
  }
  return walk_directory(fd);
}

}  // namespace

tl::expected<StoragePair, std::error_code> stats(const std::string& path) {
  return walk_at(AT_FDCWD, path.c_str(), true);
}

base::Result<bool> remove_path(const std::string& path) {
  // Only ENOENT means "nothing there"; other failures (ENOTDIR below a file included) are
  // reported, as the statistics walk reports them.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    const auto removed = std::filesystem::remove_all(path, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      return false;
    }
    if (ec) {
      return base::fail(errors::kDeleteFailed, ec.message());
    }
    return removed > 0;
  }
  if (::unlink(path.c_str()) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return base::fail(errors::kDeleteFailed, std::strerror(errno));
}

}  // namespace quillmere::offline
