#pragma once
// Opening the store's directory and file without following symbolic links (DESIGN: no path
// through a symbolic link), refusing anything another user owns.

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/base/owned_fd.hpp"
#include "platform/mac/keychain/status.hpp"

namespace mac::keychain::internal {

using UniqueFd = base::OwnedFd;

// Opens the absolute `directory` one component at a time with O_NOFOLLOW; the last
// `create_count` components are made with mode 0700 when missing. The final directory must be
// owned by the effective user; its mode is set to 0700. Fails with STATUS_INVALID_KEYCHAIN (a
// symbolic link, a non-directory, another owner, a relative path) or STATUS_NO_SUCH_KEYCHAIN
// (a missing component that may not be made).
[[nodiscard]] tl::expected<UniqueFd, OSStatus> open_private_directory(std::string_view directory,
                                                                      std::size_t create_count);

// Opens or creates `name` inside `dir_fd` as a regular file of mode 0600 owned by the effective
// user, without following a link. Fails with STATUS_INVALID_KEYCHAIN or STATUS_IO.
[[nodiscard]] tl::expected<UniqueFd, OSStatus> open_private_file(int dir_fd,
                                                                 const std::string& name);

}  // namespace mac::keychain::internal
