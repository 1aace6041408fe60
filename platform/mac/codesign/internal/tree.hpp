#pragma once
// Reading a sealed tree without following symbolic links.

#include <string_view>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/error.hpp"
#include "platform/mac/codesign/seal.hpp"

namespace mac::codesign::internal {

// Deepest directory nesting below "Contents" that a seal covers.
inline constexpr int MAX_TREE_DEPTH = 64;

// SHA-256 of everything readable from `fd`, from its current offset.
[[nodiscard]] base::Result<base::Sha256Digest> hash_descriptor(int fd);

// Every regular file and symbolic link below `contents_dir`, sorted by path, the top-level
// entry named `skip` left out.
[[nodiscard]] base::Result<std::vector<SealedFile>> hash_tree(std::string_view contents_dir,
                                                              std::string_view skip);

// Reads a whole file without following a symbolic link in its last component, refusing more
// than `limit` bytes ("seal_too_large") and a missing file ("seal_missing").
[[nodiscard]] base::Result<std::string> read_small_file(const std::string& path, std::size_t limit);

}  // namespace mac::codesign::internal
