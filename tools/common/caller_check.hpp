#pragma once
// The caller check of the helper programs: they serve only the signed application of their own
// bundle, which starts them with a pipe on standard input.
//
// The check succeeds when standard input is a pipe, the program's own file name is the expected
// one, the parent's executable sits directly in the program's own "Contents/MacOS" directory,
// the bundle on disk passes its seal against the build's anchor and the code requirement, and
// the running parent (its executable opened through /proc and hashed) passes the same
// requirement while still being our parent. It never prints; callers decide what to say.
// Call it from the main thread before anything else; it blocks while it hashes the bundle.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::tools {

// The longest executable path read, as the process path buffers allow.
inline constexpr std::size_t PATH_BUFFER_BYTES = 4096;

enum class ParentMode {
  signed_application,  // a program in "<bundle>/Contents/MacOS" started by the application
  component_parent,    // "local-privacy" in "<root>/bin" started by the application
};

// The code requirement compiled into the programs, from the build settings of the signing
// identity: anchor, the application's bundle id, the team id.
std::string code_requirement_text();

// On success `out_dir` is the bundle's "Contents" directory (signed_application) or the
// component root (component_parent), without a trailing "/".
[[nodiscard]] bool check_parent(std::string_view name, std::string& out_dir, ParentMode mode);

[[nodiscard]] inline bool check_signed_parent(std::string_view name, std::string& contents_dir) {
  return check_parent(name, contents_dir, ParentMode::signed_application);
}

[[nodiscard]] inline bool check_component_parent(std::string& contents_root) {
  return check_parent("local-privacy", contents_root, ParentMode::component_parent);
}

}  // namespace quillmere::tools
