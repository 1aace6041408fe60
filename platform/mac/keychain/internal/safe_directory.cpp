#include "platform/mac/keychain/internal/safe_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/no_follow.hpp"

namespace mac::keychain::internal {
namespace {

using Call = base::FsError::Call;

// A refused open is a symbolic link or a file where a directory belongs (ELOOP, ENOTDIR), or a
// component that is missing; calls that change the disk fail as input/output errors.
OSStatus status_of(const base::FsError& error) {
  if (error.kind == base::FsError::Kind::rule) {
    return STATUS_INVALID_KEYCHAIN;
  }
  switch (error.call) {
    case Call::open:
      return error.errnum == ENOENT ? STATUS_NO_SUCH_KEYCHAIN : STATUS_INVALID_KEYCHAIN;
    case Call::open_root:
    case Call::make_dir:
    case Call::chmod:
      return STATUS_IO;
    default:
      return STATUS_INVALID_KEYCHAIN;
  }
}

}  // namespace

tl::expected<UniqueFd, OSStatus> open_private_directory(std::string_view directory,
                                                        std::size_t create_count) {
  if (directory.empty() || directory.front() != '/') {
    return tl::unexpected(STATUS_INVALID_KEYCHAIN);
  }
  const std::size_t count = base::path_components(directory).size();
  // Components on the way need only be searchable, not readable.
  base::WalkOptions options;
  options.search_only_on_the_way = true;
  options.create_from = create_count >= count ? 0 : count - create_count;
  auto dir = base::walk_no_follow(directory, options);
  if (!dir) {
    return tl::unexpected(status_of(dir.error()));
  }
  if (auto secured = base::secure_dir(dir->get()); !secured) {
    return tl::unexpected(status_of(secured.error()));
  }
  return std::move(*dir);
}

tl::expected<UniqueFd, OSStatus> open_private_file(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return tl::unexpected(errno == ELOOP ? STATUS_INVALID_KEYCHAIN : STATUS_IO);
  }
  if (auto owned = base::check_owned_file(fd.get(), false); !owned) {
    return tl::unexpected(STATUS_INVALID_KEYCHAIN);
  }
  if (auto mode = base::force_mode(fd.get(), 0600); !mode) {
    return tl::unexpected(status_of(mode.error()));
  }
  return fd;
}

}  // namespace mac::keychain::internal
