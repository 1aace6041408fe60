#pragma once
// Checks of running code through /proc.
//
// The executable of a process is opened once through /proc/PID/exe, so what is hashed is the
// file the process runs even when its path was replaced or the pid reused after the open: a
// process that started from a different file gives a different digest or inode, and is refused.

#include <sys/types.h>

#include <string_view>

#include "platform/base/error.hpp"
#include "platform/mac/codesign/requirement.hpp"

namespace mac::codesign {

// The identity of the code process `pid` runs: its executable must sit in
// "<bundle>/Contents/MacOS" of a bundle that passes verify_bundle with `anchor_public_key`, and
// the open executable must have the sealed digest and still be the file at its path. Fails with
// the codes of verify_bundle, "not_in_bundle", "file_modified", "io_error".
[[nodiscard]] base::Result<CodeIdentity> running_code_identity(pid_t pid,
                                                               base::ByteView anchor_public_key);

// The same for a process that must run an executable of the bundle at `bundle_dir`, whose
// `seal` the caller has verified already (saves hashing the bundle twice). "not_in_bundle" when
// the process runs anything else.
[[nodiscard]] base::Result<CodeIdentity> running_code_identity_in(pid_t pid, const Seal& seal,
                                                                  std::string_view bundle_dir);

// running_code_identity, then the requirement ("requirement_unsatisfied").
[[nodiscard]] base::Status check_running_code(pid_t pid, const Requirement& requirement,
                                              base::ByteView anchor_public_key);

// verify_bundle, then the requirement for the bundle's main executable
// ("requirement_unsatisfied").
[[nodiscard]] base::Status check_bundle(std::string_view bundle_dir, const Requirement& requirement,
                                        base::ByteView anchor_public_key);

}  // namespace mac::codesign
