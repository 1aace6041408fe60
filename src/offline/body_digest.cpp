#include "src/offline/body_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/hex.hpp"
#include "src/offline/errors.hpp"

namespace quillmere::apple_offline {
namespace {

constexpr std::size_t kHashPiece = 262144;

}  // namespace

BodyDigest::~BodyDigest() {
  close();
}

void BodyDigest::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void BodyDigest::begin(const std::filesystem::path& location) {
  close();
  failed_ = false;
  hashed_ = 0;
  sha_ = std::make_unique<base::Sha256>();
  fd_ = ::open(location.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ >= 0 && buffer_.empty()) {
    buffer_.resize(kHashPiece);
  }
}

void BodyDigest::advance(std::uint64_t size, const std::function<bool()>& keep_going) {
  while (available() && hashed_ < size) {
    if (!keep_going()) {
      return;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - hashed_, buffer_.size()));
    const ssize_t n = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(hashed_));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      failed_ = true;  // the finish step reports it, or hashes the staged file instead
      return;
    }
    sha_->update(base::ByteView(buffer_.data(), static_cast<std::size_t>(n)));
    hashed_ += static_cast<std::uint64_t>(n);
  }
}

base::Result<std::optional<std::string>> BodyDigest::complete(
    std::uint64_t size, const std::function<bool()>& keep_going) {
  bool stopped = false;
  advance(size, [&] {
    stopped = !keep_going();
    return !stopped;
  });
  if (stopped) {
    return std::optional<std::string>();
  }
  if (!available() || hashed_ != size) {
    return base::fail(offline::errors::kStorageError, "read body file");
  }
  close();
  return std::optional<std::string>(base::hex_lower(sha_->finish()));
}

}  // namespace quillmere::apple_offline
