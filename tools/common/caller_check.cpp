#include "tools/common/caller_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "platform/base/hex.hpp"
#include "platform/mac/codesign/running_code.hpp"
#include "tools/common/errors.hpp"

namespace quillmere::tools {
namespace {

std::optional<std::string> exe_path(const std::string& proc_link) {
  std::array<char, PATH_BUFFER_BYTES> buffer{};
  ssize_t n = ::readlink(proc_link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<base::Bytes> anchor_key() {
  auto key = base::hex_decode(QM_CODESIGN_ANCHOR_PUBLIC_KEY_HEX);
  if (!key || key->size() != mac::codesign::KEY_BYTES) {
    return std::nullopt;
  }
  return std::move(*key);
}

// The parent's executable lies directly in `dir` (no further "/" after "dir/").
bool directly_in(const std::string& parent, const std::string& dir) {
  return parent.size() > dir.size() + 1 && parent.compare(0, dir.size(), dir) == 0 &&
         parent[dir.size()] == '/' && parent.find('/', dir.size() + 1) == std::string::npos;
}

// The parent's identity, from the bundle's seal when this mode verified one already.
using ParentIdentity = base::Result<mac::codesign::CodeIdentity>;

bool application_parent(const std::string& dir, const std::string& parent, std::string& out_dir,
                        const mac::codesign::Requirement& requirement, base::ByteView anchor,
                        pid_t parent_pid, ParentIdentity& running) {
  constexpr std::string_view macos = "/MacOS";
  if (dir.size() < macos.size() || !std::string_view(dir).ends_with(macos) ||
      !directly_in(parent, dir)) {
    return false;
  }
  std::string contents = dir.substr(0, dir.size() - macos.size());
  std::size_t slash = contents.rfind('/');
  if (slash == std::string::npos || contents.substr(slash) != "/Contents") {
    return false;
  }
  const std::string bundle = contents.substr(0, slash);
  auto seal = mac::codesign::verify_bundle(bundle, anchor);
  if (!seal) {
    return false;
  }
  auto main = mac::codesign::identity_in_bundle(*seal, bundle,
                                                contents + "/" + seal->identity.main_executable);
  if (!main || !requirement.satisfied_by(*main)) {
    return false;
  }
  running = mac::codesign::running_code_identity_in(parent_pid, *seal, bundle);
  out_dir = std::move(contents);
  return true;
}

bool component_parent(const std::string& dir, const std::string& parent, std::string& out_dir,
                      base::ByteView anchor, pid_t parent_pid, ParentIdentity& running) {
  constexpr std::string_view bin = "/bin";
  constexpr std::string_view app_macos = ".app/Contents/MacOS";
  if (dir.size() < bin.size() + 1 || !std::string_view(dir).ends_with(bin)) {
    return false;
  }
  std::size_t slash = parent.rfind('/');
  if (slash == std::string::npos || slash + 1 == parent.size()) {
    return false;
  }
  std::string_view parent_dir(parent.data(), slash);
  if (parent_dir.size() < app_macos.size() || !parent_dir.ends_with(app_macos)) {
    return false;
  }
  out_dir = dir.substr(0, dir.size() - bin.size());
  running = mac::codesign::running_code_identity(parent_pid, anchor);
  return true;
}

}  // namespace

std::string code_requirement_text() {
  return std::string("anchor apple generic and identifier \"") + QM_TOOLS_BUNDLE_ID +
         "\" and certificate leaf[subject.OU] = \"" + QM_TOOLS_TEAM_ID + "\"";
}

bool check_parent(std::string_view name, std::string& out_dir, ParentMode mode) {
  const pid_t parent_pid = ::getppid();
  struct stat input {};
  if (::fstat(STDIN_FILENO, &input) != 0 || !S_ISFIFO(input.st_mode)) {
    return false;
  }
  auto own = exe_path("/proc/self/exe");
  auto parent = exe_path("/proc/" + std::to_string(parent_pid) + "/exe");
  auto anchor = anchor_key();
  auto requirement = mac::codesign::compile_requirement(code_requirement_text());
  if (!own || !parent || !anchor || !requirement) {
    return false;
  }
  std::size_t slash = own->rfind('/');
  if (slash == std::string::npos || std::string_view(*own).substr(slash + 1) != name) {
    return false;
  }
  const std::string dir = own->substr(0, slash);
  std::string found;
  ParentIdentity running = base::fail(errors::kNotInBundle);
  const bool placed =
      mode == ParentMode::signed_application
          ? application_parent(dir, *parent, found, *requirement, *anchor, parent_pid, running)
          : component_parent(dir, *parent, found, *anchor, parent_pid, running);
  // The running parent, checked from the executable it really runs; then make sure it is still
  // our parent, so an exit and a reused pid in between cannot slip through.
  if (!placed || !running || !requirement->satisfied_by(*running) || running->path != *parent ||
      ::getppid() != parent_pid) {
    return false;
  }
  out_dir = std::move(found);
  return true;
}

}  // namespace quillmere::tools
