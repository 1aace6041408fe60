#pragma once
// File reads and writes shared by the runtime's modules: no link followed in the last
// component, bounded reads, exclusive creation with an fsync.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"

namespace quillmere::local_privacy::runtime::internal {

// The whole of a regular file of at most `max` bytes; "component_invalid" for a link, another
// kind of file, a larger one or a read error.
[[nodiscard]] base::Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max);

// Creates `path` exclusively with `mode`, writes `data` and syncs it; "no_storage" on failure.
[[nodiscard]] base::Status write_new_file(const std::filesystem::path& path, base::ByteView data,
                                          unsigned mode);

// Removes a tree without following links; errors ignored.
void remove_tree(const std::filesystem::path& path);

// Whether `path` exists as a symbolic link (not followed).
bool is_link(const std::filesystem::path& path);

}  // namespace quillmere::local_privacy::runtime::internal
