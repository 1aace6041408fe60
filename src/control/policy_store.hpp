#pragma once
// The policy store: "policy.json" in the control state directory, read and written under
// strict file rules (own 0700-or-stricter directory, own singly-linked 0600 regular file of at
// most 16 KiB, unchanged while read), and a watcher thread "ui-policy" that announces each new
// valid policy written by any process to the listeners registered through `listen`.
//
// Locks, in order: the watcher slot, the subscription list, the observation state. The
// watcher thread takes the observation state and, inside it, the subscription list.

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

#include "platform/base/error.hpp"
#include "platform/framework/call_host.hpp"
#include "platform/framework/value.hpp"
#include "src/control/policy.hpp"

namespace quillmere::control::policy {

// Identity and state of the policy file as last read.
struct Signature {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};
  off_t size = 0;
  mode_t mode = 0;

  friend bool operator==(const Signature& a, const Signature& b);
};

// Why a policy file was not accepted.
struct Rejected {
  enum class Kind {
    io,
    directory_owner,
    directory_mode,
    file_type,
    file_owner,
    hard_link,
    file_mode,
    too_large,
    json,
    schema,
    changed
  };
  Kind kind;
  std::string io_kind;  // the I/O error kind's name, for `io` only

  // "Io(PermissionDenied)", "FileMode", ...
  std::string text() const;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};

// The policy, none when there is no file, or the rejection. `signature` receives the file's
// signature when one could be read. `dir` is an open handle on the state directory.
using ReadOutcome = std::variant<std::optional<ControlPolicy>, Rejected>;
ReadOutcome read_policy_at(int dir, std::optional<Signature>& signature);

// The current valid policy, or none (missing, unreadable and rejected files all read as none;
// a rejection is reported once on standard error). Engine thread.
std::optional<ControlPolicy> read_policy();

// Stores `policy` (already valid) atomically; the stored rotateSeq never goes below the one on
// disk. Answers the policy as stored; "internal_error" when the directory or file cannot be
// written. The watcher does not announce this process's own write. Engine thread.
[[nodiscard]] base::Result<ControlPolicy> write_policy(ControlPolicy policy);

// Registers `listener` for later policy changes (never the present policy) and answers its
// stop handle. Starts the watcher with the first listener; the last removal stops it. When
// the watcher cannot start, the handle does nothing. Engine thread.
framework::FunctionRef listen(framework::FunctionRef listener, framework::CallHost& host);

// Whether a watcher thread is running (for tests).
bool watcher_running();

}  // namespace quillmere::control::policy
