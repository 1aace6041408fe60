#pragma once
// The SHA-256 of a download body computed while the body arrives, so that the finish step
// does not read the whole file a second time. It reads the growing body file in the same
// 256 KiB pieces as a hash of the finished file would, asking before each piece whether the
// download is still live. Delegate queue of the attempt only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/error.hpp"

namespace quillmere::apple_offline {

class BodyDigest {
 public:
  BodyDigest() = default;
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;
  ~BodyDigest();

  // Follows the body file at `location` from its first byte; drops anything followed before.
  // When the file cannot be opened the digest stays unavailable and the finish step hashes
  // the staged file instead.
  void begin(const std::filesystem::path& location);

  // Hashes the bytes up to `size` that are not hashed yet; stops early (without failing)
  // when `keep_going` says no. A read error makes the digest unavailable.
  void advance(std::uint64_t size, const std::function<bool()>& keep_going);

  // The lower-case hex digest of exactly `size` bytes; nullopt (not an error) when the
  // download ended meanwhile. Fails "storage_error" on a read error or when the file is
  // shorter than `size`. Only when `available()`.
  [[nodiscard]] base::Result<std::optional<std::string>> complete(
      std::uint64_t size, const std::function<bool()>& keep_going);

  bool available() const { return fd_ >= 0 && !failed_; }

 private:
  void close();

  int fd_ = -1;
  bool failed_ = false;
  std::uint64_t hashed_ = 0;
  std::unique_ptr<base::Sha256> sha_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace quillmere::apple_offline
