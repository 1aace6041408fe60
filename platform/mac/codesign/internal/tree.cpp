#include "platform/mac/codesign/internal/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/fd_io.hpp"
#include "platform/base/owned_fd.hpp"
#include "platform/mac/codesign/errors.hpp"

namespace mac::codesign::internal {
namespace {

base::Error io_error(std::string_view what, const std::string& path) {
  return {errors::kIoError, std::string(what) + " " + path + ": " + std::strerror(errno)};
}

using Fd = base::OwnedFd;

struct Walker {
  std::vector<SealedFile> found;

  base::Status walk(int dir_fd, const std::string& prefix, std::string_view skip, int depth) {
    if (depth > MAX_TREE_DEPTH) {
      return base::fail(errors::kFileUnsealed, "directories nested too deep at " + prefix);
    }
    // fdopendir takes over the descriptor, so give it a duplicate.
    int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) {
      return base::fail(io_error("dup", prefix));
    }
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
      ::close(dup_fd);
      return base::fail(io_error("opendir", prefix));
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != ".." && !(depth == 0 && name == skip)) {
        names.push_back(std::move(name));
      }
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      if (auto done = visit(dir_fd, prefix.empty() ? name : prefix + "/" + name, name, skip, depth);
          !done) {
        return done;
      }
    }
    return {};
  }

  base::Status visit(int dir_fd, const std::string& path, const std::string& name,
                     std::string_view skip, int depth) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::fail(io_error("stat", path));
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        return base::fail(io_error("open", path));
      }
      return walk(sub.get(), path, skip, depth + 1);
    }
    if (S_ISLNK(st.st_mode)) {
      std::array<char, 4096> target{};
      ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        return base::fail(io_error("readlink", path));
      }
      found.push_back(
          {path, FileKind::link, base::sha256(base::as_bytes(std::string_view(target.data(), n)))});
      return {};
    }
    if (!S_ISREG(st.st_mode)) {
      return base::fail(errors::kFileUnsealed, "not a file, directory or link: " + path);
    }
    Fd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) {
      return base::fail(io_error("open", path));
    }
    auto digest = hash_descriptor(file.get());
    if (!digest) {
      return base::fail(digest.error());
    }
    found.push_back({path, FileKind::file, *digest});
    return {};
  }
};

}  // namespace

base::Result<base::Sha256Digest> hash_descriptor(int fd) {
  base::Sha256 hash;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t n = base::read_some(fd, buffer);
    if (n < 0) {
      return base::fail(io_error("read", "descriptor " + std::to_string(fd)));
    }
    if (n == 0) {
      return hash.finish();
    }
    hash.update(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
}

base::Result<std::vector<SealedFile>> hash_tree(std::string_view contents_dir,
                                                std::string_view skip) {
  const std::string root(contents_dir);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    return base::fail(io_error("open", root));
  }
  Walker walker;
  if (auto done = walker.walk(dir.get(), "", skip, 0); !done) {
    return base::fail(done.error());
  }
  std::sort(walker.found.begin(), walker.found.end(),
            [](const SealedFile& a, const SealedFile& b) { return a.path < b.path; });
  return std::move(walker.found);
}

base::Result<std::string> read_small_file(const std::string& path, std::size_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) {
      return base::fail(errors::kSealMissing, path);
    }
    return base::fail(io_error("open", path));
  }
  std::string text;
  const int e = base::read_all(file.get(), text, limit);
  if (e == EFBIG) {
    return base::fail(errors::kSealTooLarge, path);
  }
  if (e != 0) {
    errno = e;
    return base::fail(io_error("read", path));
  }
  return text;
}

}  // namespace mac::codesign::internal
