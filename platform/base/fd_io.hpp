#pragma once
// Whole-buffer reads and writes on a descriptor, retrying interrupted calls and short counts.

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string>

#include "platform/base/bytes.hpp"

namespace base {

// Writes all of `data`, retrying EINTR and short writes. False on an error (errno tells which)
// or when the descriptor takes no bytes at all (errno is then EIO).
[[nodiscard]] bool write_all(int fd, ByteView data);

// One read into `out`, retried while interrupted: the count (0 at the end), or -1 with errno.
[[nodiscard]] ssize_t read_some(int fd, std::span<std::uint8_t> out);

// Reads to the end of `fd`, appending to `out`. 0 on success; EFBIG when more than `limit`
// bytes would be kept (what was read stays in `out`); otherwise the errno of the failed read.
[[nodiscard]] int read_all(int fd, std::string& out, std::size_t limit);

}  // namespace base
