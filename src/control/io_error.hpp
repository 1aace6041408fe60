#pragma once
// Errors of the control server's file layer and the descriptor type it hands out.

#include <string>
#include <tl/expected.hpp>

#include "platform/base/error.hpp"
#include "platform/base/fs_error.hpp"
#include "platform/base/owned_fd.hpp"

namespace quillmere::control {

using Fd = base::OwnedFd;

// Why a file operation failed. `rule` stands for every broken rule of this layer (wrong owner,
// wrong type, a "." or ".." component, ...); `system` carries the errno of the failing call;
// `timed_out` only comes from RecordingOutput::publish.
struct IoError {
  enum class Kind { rule, system, timed_out };
  Kind kind = Kind::rule;
  int errnum = 0;

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind == b.kind && a.errnum == b.errnum;
  }
};

template <class T>
using IoResult = tl::expected<T, IoError>;
using IoStatus = IoResult<void>;

inline tl::unexpected<IoError> rule_error() {
  return tl::unexpected(IoError{IoError::Kind::rule, 0});
}
inline tl::unexpected<IoError> system_error(int errnum) {
  return tl::unexpected(IoError{IoError::Kind::system, errnum});
}
// The shared file layer's error in this layer's terms (the failed call is dropped).
inline tl::unexpected<IoError> from_fs(const base::FsError& error) {
  return error.kind == base::FsError::Kind::rule ? rule_error() : system_error(error.errnum);
}

// One word of the usual I/O error classification for an error: "InvalidInput" for a rule
// error, "TimedOut", or a name for the errno ("NotFound", "PermissionDenied",
// "FilesystemLoop", "NotADirectory", "Interrupted", ..., "Uncategorized" for the rest).
std::string error_kind_name(const IoError& error);

// The error as a code for callers that only report: "invalid_params" for a rule error,
// "timeout" for a timed-out error, "internal_error" otherwise (errno text in the detail).
base::Error to_error(const IoError& error);

}  // namespace quillmere::control
