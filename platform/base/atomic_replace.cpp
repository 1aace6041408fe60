#include "platform/base/atomic_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/base/crypto.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/owned_fd.hpp"

namespace base {
namespace {

using Call = FsError::Call;

// Creating a temporary retries this often when a name is taken (only a guessing attacker or a
// broken random source would take one).
constexpr int kCreateAttempts = 8;
// Keeps the temporary within NAME_MAX for target names up to the limit.
constexpr std::size_t kNameKept = 100;

std::array<std::uint8_t, 8> unique_bytes() {
  std::array<std::uint8_t, 8> bytes{};
  if (!secure_random(bytes)) {
    // O_EXCL keeps a taken name safe; this only has to differ between attempts.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t v =
        counter.fetch_add(1) ^ static_cast<std::uint64_t>(::getpid()) << 40 ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (auto& b : bytes) {
      b = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
  }
  return bytes;
}

}  // namespace

std::string temp_name(std::string_view name, std::string_view suffix) {
  const auto bytes = unique_bytes();
  std::string out = ".";
  out += name.substr(0, kNameKept);
  out += '.';
  out += hex_lower(ByteView(bytes.data(), bytes.size()));
  out += suffix;
  return out;
}

FsStatus atomic_replace(int dir, const std::string& name, ByteView bytes,
                        const ReplaceOptions& options) {
  std::string temp;
  OwnedFd file;
  for (int attempt = 0; attempt < kCreateAttempts && !file.valid(); ++attempt) {
    temp = temp_name(name);
    file.reset(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        options.mode));
    if (!file.valid() && errno != EEXIST) {
      break;
    }
  }
  if (!file.valid()) {
    return fs_system_error(Call::create, errno);
  }
  const auto fail = [&](Call call) {
    const int e = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return fs_system_error(call, e);
  };
  if (options.exact_mode && ::fchmod(file.get(), options.mode) != 0) {
    return fail(Call::chmod);
  }
  if (!write_all(file.get(), bytes)) {
    return fail(Call::write);
  }
  if (::fsync(file.get()) != 0) {
    return fail(Call::sync);
  }
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return fail(Call::rename);
  }
  return {};
}

}  // namespace base
