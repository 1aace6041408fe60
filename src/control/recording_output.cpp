#include "src/control/recording_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/atomic_replace.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/no_follow.hpp"
#include "src/control/time.hpp"

namespace quillmere::control {
namespace fs = std::filesystem;

namespace {

std::string default_recording_name() {
  std::string stamp;
  for (char c : timestamp()) {
    if (c == 'T') {
      stamp += '-';
    } else if (c != '-' && c != ':' && c != 'Z') {
      stamp += c;
    }
  }
  return "rec-" + stamp + "-" + token().substr(0, 16) + ".mp4";
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

IoResult<RecordingOutput> RecordingOutput::prepare(const Roots& roots,
                                                   const std::optional<fs::path>& out_path) {
  RecordingOutput out;
  out.final_path_ = out_path ? *out_path : roots.recordings() / default_recording_name();
  if (!out.final_path_.has_parent_path() || out.final_path_.parent_path() == out.final_path_) {
    return rule_error();
  }
  const fs::path parent = temp_path_rule(out.final_path_.parent_path());
  auto dir = walk_dir(parent, {roots.state, roots.recordings()}, true);
  if (!dir) {
    return tl::unexpected(dir.error());
  }
  out.dir_ = std::move(*dir);
  if (auto name = validate_target(out.dir_.get(), out.final_path_); !name) {
    return tl::unexpected(name.error());
  }
  // The writer gets a path through our own directory handle, so a directory swapped in under
  // the same name after this check is never written to.
  const fs::path via = "/proc/self/fd/" + std::to_string(out.dir_.get());
  struct stat held {};
  struct stat seen {};
  if (::fstat(out.dir_.get(), &held) != 0) {
    return system_error(errno);
  }
  if (::stat(via.c_str(), &seen) != 0 || !same_file(held, seen)) {
    return rule_error();
  }
  out.temp_name_ = base::temp_name(out.final_path_.filename().string(), ".tmp.mp4");
  out.temp_path_ = via / out.temp_name_;
  return out;
}

RecordingOutput& RecordingOutput::operator=(RecordingOutput&& other) noexcept {
  if (this != &other) {
    release();
    final_path_ = std::move(other.final_path_);
    temp_path_ = std::move(other.temp_path_);
    temp_name_ = std::move(other.temp_name_);
    dir_ = std::move(other.dir_);
    pinned_ = std::move(other.pinned_);
  }
  return *this;
}

RecordingOutput::~RecordingOutput() {
  release();
}

void RecordingOutput::release() {
  if (dir_.valid() && !temp_name_.empty()) {
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  }
  dir_.reset();
  pinned_.reset();
}

IoStatus RecordingOutput::pin() {
  Fd fd(::openat(dir_.get(), temp_name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return system_error(errno);
  }
  if (auto owned = base::check_owned_file(fd.get(), true); !owned) {
    return from_fs(owned.error());
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    return system_error(errno);
  }
  pinned_ = std::move(fd);
  return {};
}

IoResult<RecordingOutput::Published> RecordingOutput::publish(const std::atomic<bool>& expired) {
  if (!pinned_.valid()) {
    return rule_error();
  }
  base::Sha256 hash;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> chunk(65536);
  if (::lseek(pinned_.get(), 0, SEEK_SET) < 0) {
    return system_error(errno);
  }
  while (true) {
    if (expired.load(std::memory_order_acquire)) {
      return tl::unexpected(IoError{IoError::Kind::timed_out, 0});
    }
    const ssize_t n = base::read_some(pinned_.get(), chunk);
    if (n < 0) {
      return system_error(errno);
    }
    if (n == 0) {
      break;
    }
    hash.update(base::ByteView(chunk.data(), static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
  }
  auto fresh = walk_dir(temp_path_rule(final_path_.parent_path()), {}, false);
  if (!fresh) {
    return tl::unexpected(fresh.error());
  }
  struct stat file {};
  struct stat named {};
  struct stat kept {};
  struct stat now {};
  if (::fstat(pinned_.get(), &file) != 0 || ::fstat(dir_.get(), &kept) != 0 ||
      ::fstat(fresh->get(), &now) != 0) {
    return system_error(errno);
  }
  const bool named_ok = ::fstatat(dir_.get(), temp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (file.st_nlink != 1 || count == 0 || count != static_cast<std::uint64_t>(file.st_size) ||
      !named_ok || !same_file(file, named) || !same_file(kept, now)) {
    return rule_error();
  }
  if (::fchmod(pinned_.get(), 0600) != 0 || ::fsync(pinned_.get()) != 0) {
    return system_error(errno);
  }
  auto name = validate_target(dir_.get(), final_path_);
  if (!name) {
    return tl::unexpected(name.error());
  }
  if (expired.load(std::memory_order_acquire)) {
    return tl::unexpected(IoError{IoError::Kind::timed_out, 0});
  }
  if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name->c_str()) != 0) {
    return system_error(errno);
  }
  return Published{base::hex_lower(hash.finish()), count};
}

}  // namespace quillmere::control
