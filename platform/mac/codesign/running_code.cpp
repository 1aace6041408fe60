#include "platform/mac/codesign/running_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/mac/codesign/errors.hpp"
#include "platform/mac/codesign/internal/tree.hpp"

namespace mac::codesign {
namespace {

// "<bundle>" of "<bundle>/Contents/MacOS/<name>", or empty.
std::string bundle_of(const std::string& exe_path) {
  constexpr std::string_view tail = "/Contents/MacOS/";
  std::size_t slash = exe_path.rfind('/');
  if (slash == std::string::npos || slash + 1 == exe_path.size()) {
    return {};
  }
  std::string_view dir(exe_path.data(), slash + 1);
  if (!dir.ends_with(tail) || dir.size() == tail.size()) {
    return {};
  }
  return std::string(dir.substr(0, dir.size() - tail.size()));
}

const SealedFile* sealed_entry(const Seal& seal, std::string_view relative) {
  auto it = std::find_if(seal.files.begin(), seal.files.end(),
                         [&](const SealedFile& f) { return f.path == relative; });
  return it == seal.files.end() ? nullptr : &*it;
}

// The open executable of a process and the path it was started from.
struct OpenExecutable {
  int fd = -1;
  std::string path;
  OpenExecutable() = default;
  OpenExecutable(const OpenExecutable&) = delete;
  OpenExecutable& operator=(const OpenExecutable&) = delete;
  ~OpenExecutable() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

base::Status open_executable(pid_t pid, OpenExecutable& exe) {
  const std::string proc_exe = "/proc/" + std::to_string(pid) + "/exe";
  // Opened once: everything after is checked against this one file.
  exe.fd = ::open(proc_exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (exe.fd < 0) {
    return base::fail(errors::kIoError, "open " + proc_exe + ": " + std::strerror(errno));
  }
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink(proc_exe.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return base::fail(errors::kIoError, "readlink " + proc_exe);
  }
  exe.path.assign(buffer.data(), static_cast<std::size_t>(n));
  return {};
}

// The running file must be the sealed one at its path: same inode, same content.
base::Result<CodeIdentity> identity_of(const OpenExecutable& exe, const Seal& seal,
                                       const std::string& bundle) {
  auto identity = identity_in_bundle(seal, bundle, exe.path);
  if (!identity) {
    return identity;
  }
  struct stat running {
  }, on_disk{};
  if (::fstat(exe.fd, &running) != 0 || ::stat(exe.path.c_str(), &on_disk) != 0 ||
      running.st_dev != on_disk.st_dev || running.st_ino != on_disk.st_ino) {
    return base::fail(errors::kFileModified,
                      "the running executable is not the file at " + exe.path);
  }
  auto digest = internal::hash_descriptor(exe.fd);
  if (!digest) {
    return base::fail(digest.error());
  }
  const SealedFile* entry = sealed_entry(seal, exe.path.substr(bundle.size() + 10));
  if (entry == nullptr || entry->digest != *digest) {
    return base::fail(errors::kFileModified, exe.path);
  }
  return identity;
}

}  // namespace

base::Result<CodeIdentity> running_code_identity(pid_t pid, base::ByteView anchor_public_key) {
  OpenExecutable exe;
  if (auto opened = open_executable(pid, exe); !opened) {
    return base::fail(opened.error());
  }
  const std::string bundle = bundle_of(exe.path);
  if (bundle.empty()) {
    return base::fail(errors::kNotInBundle, exe.path);
  }
  auto seal = verify_bundle(bundle, anchor_public_key);
  if (!seal) {
    return base::fail(seal.error());
  }
  return identity_of(exe, *seal, bundle);
}

base::Result<CodeIdentity> running_code_identity_in(pid_t pid, const Seal& seal,
                                                    std::string_view bundle_dir) {
  OpenExecutable exe;
  if (auto opened = open_executable(pid, exe); !opened) {
    return base::fail(opened.error());
  }
  if (bundle_of(exe.path) != bundle_dir) {
    return base::fail(errors::kNotInBundle, exe.path);
  }
  return identity_of(exe, seal, std::string(bundle_dir));
}

base::Status check_running_code(pid_t pid, const Requirement& requirement,
                                base::ByteView anchor_public_key) {
  auto identity = running_code_identity(pid, anchor_public_key);
  if (!identity) {
    return base::fail(identity.error());
  }
  if (!requirement.satisfied_by(*identity)) {
    return base::fail(errors::kRequirementUnsatisfied,
                      identity->identifier + " of " + identity->team_id);
  }
  return {};
}

base::Status check_bundle(std::string_view bundle_dir, const Requirement& requirement,
                          base::ByteView anchor_public_key) {
  auto seal = verify_bundle(bundle_dir, anchor_public_key);
  if (!seal) {
    return base::fail(seal.error());
  }
  const std::string main = std::string(bundle_dir) + "/Contents/" + seal->identity.main_executable;
  auto identity = identity_in_bundle(*seal, bundle_dir, main);
  if (!identity) {
    return base::fail(identity.error());
  }
  if (!requirement.satisfied_by(*identity)) {
    return base::fail(errors::kRequirementUnsatisfied,
                      identity->identifier + " of " + identity->team_id);
  }
  return {};
}

}  // namespace mac::codesign
