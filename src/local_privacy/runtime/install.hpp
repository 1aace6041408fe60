#pragma once
// The install job (at most one per process; later callers join it), activation of a verified
// tree, and the component status object.
//
//   // worker thread
//   auto status = install(data_dir);   // publishes "componentProgress" events
//   // engine thread, any time
//   cancel();

#include <filesystem>
#include <functional>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "src/local_privacy/runtime/feed.hpp"
#include "src/local_privacy/runtime/job.hpp"

namespace quillmere::local_privacy::runtime {

// Runs the install job, or joins the current one and returns its outcome. Result: the status
// object. Errors: "component_invalid", "no_storage", "component_busy", "shell_update_required",
// "cancelled", "invalid_url", "size_mismatch", "download_failed". Blocks a worker thread.
[[nodiscard]] base::Result<base::Json> install(const std::filesystem::path& data_dir);

// Asks the current job, if any, to stop at its next check; does nothing without one. Any thread.
void cancel();

// The running job, or null (diagnostics and tests).
JobRef current_job();

// Swaps attempt/"root" in as versions/<version> and writes the state file last, under the
// activation lock. Errors: "cancelled", "component_invalid", "no_storage", "component_busy".
[[nodiscard]] base::Status activate(const std::filesystem::path& root,
                                    const std::filesystem::path& attempt, const Release& release,
                                    const Job& job);

// The status object {state, bundled, installedVersion, hasExistingData, received, total,
// percent, error}. Never fails. Any thread.
base::Json status(const std::filesystem::path& data_dir);

// Whether a helper process runs: LocalPrivacyNative installs the helper host's answer when its
// class is built (without one, none runs). Called with the activation lock held; it may take
// the run table's lock.
void set_helper_running_check(std::function<bool()> running);

}  // namespace quillmere::local_privacy::runtime
