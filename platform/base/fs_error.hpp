#pragma once
// Why a file-system operation of this layer failed: a broken rule (wrong owner or kind, a "."
// or ".." component, ...) or a refused system call with its errno. `call` names the failed
// call so that callers which report different calls differently can keep doing so.

#include <cstdint>
#include <tl/expected.hpp>

namespace base {

struct FsError {
  enum class Kind : std::uint8_t { rule, system };
  enum class Call : std::uint8_t {
    none,
    open_root,
    open,
    make_dir,
    stat,
    chmod,
    create,
    write,
    sync,
    rename
  };
  Kind kind = Kind::rule;
  Call call = Call::none;
  int errnum = 0;
};

template <class T>
using FsResult = tl::expected<T, FsError>;
using FsStatus = FsResult<void>;

inline tl::unexpected<FsError> fs_rule_error() {
  return tl::unexpected(FsError{FsError::Kind::rule, FsError::Call::none, 0});
}
inline tl::unexpected<FsError> fs_system_error(FsError::Call call, int errnum) {
  return tl::unexpected(FsError{FsError::Kind::system, call, errnum});
}

}  // namespace base
