#include "platform/mac/codesign/running_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace

base::Result<CodeIdentity> running_code_identity(pid_t pid, base::ByteView anchor_public_key) {
  const std::string proc_exe = "/proc/" + std::to_string(pid) + "/exe";
  // Opened once: everything below is checked against this one file.
  int fd = ::open(proc_exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::fail("io_error", "open " + proc_exe + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink(proc_exe.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return base::fail("io_error", "readlink " + proc_exe);
  }
  const std::string path(buffer.data(), static_cast<std::size_t>(n));
  const std::string bundle = bundle_of(path);
  if (bundle.empty()) {
    return base::fail("not_in_bundle", path);
  }
  auto seal = verify_bundle(bundle, anchor_public_key);
  if (!seal) {
    return base::fail(seal.error());
  }
  auto identity = identity_in_bundle(*seal, bundle, path);
  if (!identity) {
    return identity;
  }
  // The running file must be the sealed one at that path: same inode, same content.
  struct stat running {
  }, on_disk{};
  if (::fstat(fd, &running) != 0 || ::stat(path.c_str(), &on_disk) != 0 ||
      running.st_dev != on_disk.st_dev || running.st_ino != on_disk.st_ino) {
    return base::fail("file_modified", "the running executable is not the file at " + path);
  }
  auto digest = internal::hash_descriptor(fd);
  if (!digest) {
    return base::fail(digest.error());
  }
  const SealedFile* entry = sealed_entry(*seal, path.substr(bundle.size() + 10));
  if (entry == nullptr || entry->digest != *digest) {
    return base::fail("file_modified", path);
  }
  return identity;
}

base::Status check_running_code(pid_t pid, const Requirement& requirement,
                                base::ByteView anchor_public_key) {
  auto identity = running_code_identity(pid, anchor_public_key);
  if (!identity) {
    return base::fail(identity.error());
  }
  if (!requirement.satisfied_by(*identity)) {
    return base::fail("requirement_unsatisfied", identity->identifier + " of " + identity->team_id);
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
    return base::fail("requirement_unsatisfied", identity->identifier + " of " + identity->team_id);
  }
  return {};
}

}  // namespace mac::codesign
