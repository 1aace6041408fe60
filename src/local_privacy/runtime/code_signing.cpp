#include "src/local_privacy/runtime/code_signing.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "platform/mac/codesign/running_code.hpp"
#include "src/local_privacy/runtime/errors.hpp"

namespace quillmere::local_privacy::runtime::apple {
namespace {

constexpr std::string_view kSealMagic{"QMSEAL1\0", 8};
constexpr std::string_view kSealLabel{"quillmere code seal\0", 20};
constexpr std::size_t kTeamBytes = 10;
constexpr std::size_t kSealBytes = kTeamBytes + crypto_sign_BYTES + kSealMagic.size();

// SHA-256 of the first `size` bytes of `fd`.
std::optional<base::Sha256Digest> content_digest(int fd, std::uint64_t size) {
  base::Sha256 sha;
  std::vector<std::uint8_t> buffer(65536);
  for (std::uint64_t offset = 0; offset < size;) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n <= 0) {
      return std::nullopt;
    }
    sha.update(std::span(buffer).first(static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
  return sha.finish();
}

base::Bytes seal_message(const base::Sha256Digest& digest, std::string_view team) {
  // Sized first and copied in: g++ 12 at -O2 warns falsely on growing inserts here.
  base::Bytes message(kSealLabel.size() + team.size() + digest.size());
  auto out = std::copy(kSealLabel.begin(), kSealLabel.end(), message.begin());
  out = std::copy(team.begin(), team.end(), out);
  std::copy(digest.begin(), digest.end(), out);
  return message;
}

// The trusted key of `team` from the setting, if one is listed.
std::optional<base::Bytes> team_key(std::string_view team) {
  const char* setting = std::getenv(kTeamKeysVariable);
  std::string_view rest = setting ? setting : "";
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos || item.substr(0, eq) != team) {
      continue;
    }
    auto key = base::base64_decode(item.substr(eq + 1));
    if (key && key->size() == crypto_sign_PUBLICKEYBYTES) {
      return *key;
    }
  }
  return std::nullopt;
}

base::Status invalid(std::string detail) {
  return base::fail(errors::kComponentInvalid, std::move(detail));
}

}  // namespace

bool valid_team(std::string_view text) {
  if (text.size() != kTeamBytes) {
    return false;
  }
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

base::Result<std::string> team() {
  auto anchor = base::hex_decode(QM_CODESIGN_ANCHOR_PUBLIC_KEY_HEX);
  if (!anchor) {
    return base::fail(errors::kComponentInvalid, "the build carries no code-signing anchor");
  }
  std::string value;
  auto running = mac::codesign::running_code_identity(::getpid(), *anchor);
  if (running) {
    value = running->team_id;
  } else if (running.error().code == "not_in_bundle") {
    // The setting serves builds that do not run from a bundle at all; a bundle whose seal
    // fails has no team, whatever the environment says.
    const char* setting = std::getenv(kTeamVariable);
    value = setting != nullptr ? setting : "";
  } else {
    return base::fail(errors::kComponentInvalid,
                      "the application bundle's seal does not verify: " + running.error().code);
  }
  if (!valid_team(value)) {
    return base::fail(errors::kComponentInvalid, "the application carries no team identifier");
  }
  return value;
}

base::Status verify(const std::filesystem::path& path, const std::string& team) {
  if (!valid_team(team)) {
    return invalid("not a team identifier");
  }
  auto key = team_key(team);
  if (!key || sodium_init() < 0) {
    return invalid("no trusted key for team " + team);
  }
  // Streamed: programs can be large, and only the trailer is needed whole.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return invalid("open " + path.string());
  }
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < kSealBytes) {
    return invalid(path.string() + " is not sealed");
  }
  const std::uint64_t content_size = static_cast<std::uint64_t>(st.st_size) - kSealBytes;
  std::uint8_t trailer[kSealBytes];
  if (::pread(fd, trailer, kSealBytes, static_cast<off_t>(content_size)) !=
      static_cast<ssize_t>(kSealBytes)) {
    return invalid("read " + path.string());
  }
  base::ByteView sealed_team(trailer, kTeamBytes);
  base::ByteView signature(trailer + kTeamBytes, crypto_sign_BYTES);
  if (base::as_text(base::ByteView(trailer + kTeamBytes + crypto_sign_BYTES, kSealMagic.size())) !=
      kSealMagic) {
    return invalid(path.string() + " is not sealed");
  }
  if (base::as_text(sealed_team) != team) {
    return invalid(path.string() + " is sealed by another team");
  }
  auto digest = content_digest(fd, content_size);
  if (!digest) {
    return invalid("read " + path.string());
  }
  auto message = seal_message(*digest, team);
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key->data()) !=
      0) {
    return invalid(path.string() + ": seal does not verify");
  }
  return {};
}

base::Bytes seal(base::ByteView content, const std::string& team, base::ByteView secret_key) {
  auto message = seal_message(base::sha256(content), team);
  std::uint8_t signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, message.data(), message.size(), secret_key.data());
  base::Bytes out(content.begin(), content.end());
  out.insert(out.end(), team.begin(), team.end());
  out.insert(out.end(), signature, signature + crypto_sign_BYTES);
  out.insert(out.end(), kSealMagic.begin(), kSealMagic.end());
  return out;
}

}  // namespace quillmere::local_privacy::runtime::apple
