#pragma once
// Storage sections: small private text files under the application data directory. "vault"
// is one file in the data directory; "meta" and "llm" hold one file per scope in
// "local-privacy-meta" / "local-privacy-llm"; "home" hands back the per-scope directory
// "privacy/<scope>". A write replaces the file atomically (temporary file, fsync, rename).
// Directories are created 0700, files 0600; no symbolic link below the data directory is
// followed.

#include <filesystem>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::local_privacy {

enum class Section { vault, meta, llm, home };

// What a request asks for, validated but not yet touching the file system.
struct StoragePlan {
  Section section = Section::vault;
  std::string scope;                // 24 hexadecimal digits; empty for "vault"
  std::filesystem::path relative;   // the section directory, relative to the data directory
  std::string file;                 // file name; empty for "home"
  std::optional<base::Json> value;  // present: a write (checked for a string when written)
};

// Reads {"section", "hash", "value"?}. Fails "bad_section" or "invalid_scope". Pure.
[[nodiscard]] base::Result<StoragePlan> plan_storage(const base::Json& req);

// Runs a request against `data_dir` and answers the text read, "" after a write, or the home
// directory's path. Fails "no_storage", "bad_section", "invalid_scope", "unsafe_path",
// "invalid_home", "bad_value", "write_failed" or "read_failed". Blocks on the file system;
// takes no lock; any thread.
[[nodiscard]] base::Result<std::string> storage(const std::string& data_dir, const base::Json& req);

}  // namespace quillmere::local_privacy
