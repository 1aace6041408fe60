#include "src/offline/finish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "platform/base/ascii.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/owned_fd.hpp"
#include "src/offline/errors.hpp"

namespace quillmere::apple_offline {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kHashPiece = 262144;

// Reads one or more decimal digits at the front of `text`; no sign, no spaces.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    ++n;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (n == 0 || ec != std::errc() || end != text.data() + n) {
    return std::nullopt;
  }
  text.remove_prefix(n);
  return value;
}

// The status, range and size checks; the body's size on success.
base::Result<std::uint64_t> check_body(const Job& job,
                                       const std::optional<mac::url::Response>& response,
                                       const fs::path& location) {
  if (!response) {
    return base::fail(offline::errors::kHttpError, "no HTTP response");
  }
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0) {
    return base::fail(offline::errors::kStorageError, "temporary file");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (response->status_code == 206) {
    if (!covers_whole_body(response->value_for("Content-Range"), size)) {
      return base::fail(offline::errors::kPartialResponse);
    }
  } else if (response->status_code != 200) {
    return base::fail(offline::errors::kHttpError, std::to_string(response->status_code));
  }
  if (size == 0 || size > job.max_bytes) {
    return base::fail(offline::errors::kSizeMismatch);
  }
  return size;
}

// Moves the temporary file to the staging path while the entry is live. Nullopt: the entry
// went away and the job stops silently.
std::optional<base::Status> stage(const Job& job, const fs::path& location) {
  std::error_code renamed;
  const bool live = tasks::with_live(job, [&] {
    fs::rename(location, job.staging, renamed);
    return false;
  });
  if (!live) {
    return std::nullopt;
  }
  if (renamed == std::errc::cross_device_link) {
    renamed = copy_across_volumes(location, job.staging, renamed);
  }
  if (renamed) {
    return base::Status(base::fail(offline::errors::kStorageError, renamed.message()));
  }
  return base::Status();
}

}  // namespace

bool covers_whole_body(const std::optional<std::string>& content_range, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes 0-";
  if (!content_range || content_range->rfind(kPrefix, 0) != 0) {
    return false;
  }
  std::string_view rest = std::string_view(*content_range).substr(kPrefix.size());
  const auto last = take_number(rest);
  if (!last || rest.empty() || rest.front() != '/') {
    return false;
  }
  rest.remove_prefix(1);
  const auto total = take_number(rest);
  return total && rest.empty() && *last < size && *last + 1 == size && *total == size;
}

std::error_code copy_across_volumes(const fs::path& from, const fs::path& to,
                                    std::error_code renamed) {
  if (renamed != std::errc::cross_device_link) {
    return renamed;
  }
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return ec;
  }
  fs::remove(from, ec);
  return ec;
}

base::Result<std::optional<std::string>> hash_file(const std::string& path,
                                                   const std::function<bool()>& keep_going) {
  const base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::fail(offline::errors::kStorageError, "open staging file");
  }
  std::vector<std::uint8_t> buffer(kHashPiece);
  base::Sha256 digest;
  while (true) {
    const ssize_t n = base::read_some(fd.get(), buffer);
    if (n < 0) {
      return base::fail(offline::errors::kStorageError, "read staging file");
    }
    if (n == 0) {
      break;
    }
    if (!keep_going()) {
      return std::optional<std::string>();
    }
    digest.update(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  const auto d = digest.finish();
  return std::optional<std::string>(base::hex_lower(d));
}

bool digest_matches(std::string_view digest, std::string_view expected) {
  return base::ascii_iequals(digest, expected);
}

void finish(const Job& job, const std::optional<mac::url::Response>& response,
            const fs::path& location, BodyDigest* followed) {
  const auto size = check_body(job, response, location);
  if (!size) {
    job.fail(size.error().code);
    return;
  }
  const auto staged = stage(job, location);
  if (!staged) {
    return;
  }
  if (!*staged) {
    job.fail(staged->error().code);
    return;
  }
  const auto still_live = [&] { return tasks::is_live(job); };
  const auto digest = followed != nullptr && followed->available()
                          ? followed->complete(*size, still_live)
                          : hash_file(job.staging, still_live);
  if (!digest) {
    job.fail(digest.error().code);
    return;
  }
  if (!*digest) {
    return;  // cancelled while hashing; the completion removes the staging file
  }
  if (job.expected_sha256 && !digest_matches(**digest, *job.expected_sha256)) {
    job.fail(offline::errors::kChecksumMismatch);
    return;
  }
  std::error_code moved;
  const bool live = tasks::with_live(job, [&] {
    fs::rename(job.staging, job.destination, moved);
    if (moved) {
      return false;
    }
    send_event({{"event", "completed"},
                {"downloadId", job.download_id},
                {"sizeBytes", *size},
                {"sha256", **digest}});
    return true;
  });
  if (live && moved) {
    job.fail(offline::errors::kStorageError);
  }
}

}  // namespace quillmere::apple_offline
