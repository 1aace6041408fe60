#include "src/local_privacy/runtime/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/fd_io.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/json.hpp"
#include "platform/base/owned_fd.hpp"
#include "platform/base/utf8.hpp"
#include "src/local_privacy/runtime/code_signing.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/errors.hpp"
#include "src/local_privacy/runtime/internal/files.hpp"
#include "src/local_privacy/runtime/tar_reader.hpp"

namespace quillmere::local_privacy::runtime::archive {
namespace {

namespace fs = std::filesystem;

tl::unexpected<base::Error> invalid(std::string detail) {
  return base::fail(errors::kComponentInvalid, std::move(detail));
}

using Fd = base::OwnedFd;

// A gzip stream (members one after another) read through a 32 KiB buffer, its output capped:
// bytes past the cap are never produced, so the tar reader sees the stream end there.
class Gunzip {
 public:
  Gunzip(int fd, std::uint64_t cap) : fd_(fd), cap_(cap) {
    z_.zalloc = Z_NULL;
    z_.zfree = Z_NULL;
    z_.opaque = Z_NULL;
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Gunzip() {
    if (ok_) {
      inflateEnd(&z_);
    }
  }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  base::Result<std::size_t> read(std::span<std::uint8_t> out) {
    if (!ok_) {
      return invalid("gzip decoder unavailable");
    }
    out =
        out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), cap_ - produced_)));
    while (!out.empty()) {
      if (z_.avail_in == 0) {
        ssize_t n = base::read_some(fd_, input_);
        if (n < 0) {
          return invalid("archive read failed");
        }
        if (n == 0) {
          if (member_done_) {
            return 0;
          }
          return invalid("gzip stream ends early");
        }
        z_.next_in = input_;
        z_.avail_in = static_cast<uInt>(n);
      }
      if (member_done_) {
        // Further input after a complete member must be another member.
        inflateReset(&z_);
        member_done_ = false;
      }
      z_.next_out = out.data();
      z_.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t made = out.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return invalid("gzip data is corrupt");
      }
      if (made > 0) {
        produced_ += made;
        return made;
      }
    }
    return 0;
  }

 private:
  int fd_;
  std::uint64_t cap_;
  std::uint64_t produced_ = 0;
  z_stream z_{};
  bool ok_ = false;
  bool member_done_ = false;
  std::uint8_t input_[32768];
};

// Plain relative components of an archive path (empty and "." ones after the first dropped),
// or nullopt when the path is not acceptable.
std::optional<std::vector<std::string>> plain_components(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathBytes || !base::is_valid_utf8(path) ||
      path.find('\0') != std::string::npos || path.find('\\') != std::string::npos ||
      path[0] == '/') {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::string part =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == ".." || (first && part == ".")) {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    first = false;
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  return parts;
}

bool name_field_padded(const std::array<std::uint8_t, kTarBlock>& header) {
  const auto* nul = std::find(header.begin(), header.begin() + 100, 0);
  return std::all_of(nul, header.begin() + 100, [](std::uint8_t b) { return b == 0; });
}

base::Status check_global_header(TarReader& tar, const TarEntry& entry) {
  if (entry.size > kMaxTarExtension) {
    return invalid("pax global header too large");
  }
  std::string data(static_cast<std::size_t>(entry.size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    auto n = tar.read_data(
        std::span(reinterpret_cast<std::uint8_t*>(data.data()) + got, data.size() - got));
    if (!n) {
      return invalid(n.error().code);
    }
    got += *n;
  }
  auto records = parse_pax_records(data);
  if (!records) {
    return invalid("malformed pax global header");
  }
  for (const auto& [key, value] : *records) {
    if (key == "path" || key == "size" || key == "linkpath") {
      return invalid("pax global header sets " + key);
    }
  }
  return {};
}

base::Status write_file(TarReader& tar, const TarEntry& entry, const fs::path& target) {
  if (auto ok = secure_dir(target.parent_path()); !ok) {
    return ok;
  }
  auto mode = header_mode(entry.header);
  if (!mode) {
    return invalid("unreadable mode of " + entry.path);
  }
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                (*mode & 0111) ? 0700 : 0600));
  if (!out.valid()) {
    return invalid("cannot create " + entry.path + ": " + std::strerror(errno));
  }
  std::uint64_t copied = 0;
  std::vector<std::uint8_t> buffer(32768);
  for (;;) {
    auto n = tar.read_data(buffer);
    if (!n) {
      return invalid("archive read failed in " + entry.path);
    }
    if (*n == 0) {
      break;
    }
    if (!base::write_all(out.get(), std::span(buffer).first(*n))) {
      return invalid("write failed for " + entry.path);
    }
    copied += *n;
  }
  if (copied != entry.size) {
    return invalid("short entry " + entry.path);
  }
  return {};
}

base::Status extract_entry(TarReader& tar, const TarEntry& entry, const fs::path& dest) {
  if (entry.size > kMaxEntryBytes) {
    return invalid("entry too large");
  }
  if (entry.type == 'g') {
    return check_global_header(tar, entry);
  }
  if (!name_field_padded(entry.header)) {
    return invalid("name field with bytes after its end");
  }
  auto parts = plain_components(entry.path);
  if (!parts) {
    return invalid("unsafe entry path");
  }
  if (entry.type != '0' && entry.type != '5') {
    return invalid(std::string("entry type ") + entry.type + " is not a file or directory");
  }
  fs::path target = dest;
  for (const auto& part : *parts) {
    target /= part;
  }
  if (entry.type == '5') {
    return secure_dir(target);
  }
  if (parts->empty()) {
    return invalid("file entry without a name");
  }
  return write_file(tar, entry, target);
}

}  // namespace

base::Result<Manifest> parse_manifest(base::ByteView bytes) {
  auto json = base::parse_json_strict(base::as_text(bytes),
                                      {.max_depth = 16, .max_bytes = kMaxManifestBytes});
  if (!json || !json->is_object()) {
    return invalid("manifest.json is not a JSON object");
  }
  Manifest m;
  std::pair<const char*, std::string*> strings[] = {{"id", &m.id},
                                                    {"version", &m.version},
                                                    {"team_id", &m.team_id},
                                                    {"arch", &m.arch},
                                                    {"schema", &m.schema}};
  for (auto& [key, out] : strings) {
    auto it = json->find(key);
    if (it == json->end() || !it->is_string()) {
      return invalid(std::string("manifest.json lacks ") + key);
    }
    *out = it->get<std::string>();
  }
  auto files = json->find("files");
  if (files == json->end() || !files->is_object()) {
    return invalid("manifest.json lacks files");
  }
  for (const auto& [path, digest] : files->items()) {
    if (!digest.is_string()) {
      return invalid("manifest.json digest of " + path + " is not a string");
    }
    m.files.emplace(path, digest.get<std::string>());
  }
  return m;
}

base::Result<Digest> digest(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    return invalid("open " + path.string() + ": " + std::strerror(errno));
  }
  base::Sha256 sha;
  std::vector<std::uint8_t> buffer(65536);
  Digest d;
  bool first = true;
  for (;;) {
    // The first read asks for 4 bytes only: the magic test looks at exactly those.
    ssize_t n = base::read_some(in.get(), std::span(buffer).first(first ? 4 : buffer.size()));
    if (n < 0) {
      return invalid("read " + path.string());
    }
    if (first && n == 4) {
      std::uint32_t be =
          std::uint32_t(buffer[0]) << 24 | buffer[1] << 16 | buffer[2] << 8 | buffer[3];
      std::uint32_t le =
          std::uint32_t(buffer[3]) << 24 | buffer[2] << 16 | buffer[1] << 8 | buffer[0];
      for (std::uint32_t magic : {0xFEEDFACEu, 0xFEEDFACFu, 0xCAFEBABEu, 0xCAFEBABFu}) {
        d.macho = d.macho || be == magic || le == magic;
      }
    }
    first = false;
    if (n == 0) {
      break;
    }
    sha.update(std::span(buffer).first(static_cast<std::size_t>(n)));
  }
  auto value = sha.finish();
  d.sha256 = base::hex_lower(value);
  return d;
}

base::Status validate_download(const fs::path& path, std::uint64_t size,
                               const std::string& sha256) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != size) {
    return invalid("archive size differs from the feed");
  }
  auto d = digest(path);
  if (!d) {
    return base::fail(d.error());
  }
  if (d->sha256 != sha256) {
    return invalid("archive digest differs from the feed");
  }
  return {};
}

base::Status extract(const fs::path& archive, const fs::path& dest, const Job& job) {
  Fd in(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) {
    return invalid("open " + archive.string());
  }
  auto gunzip = std::make_unique<Gunzip>(in.get(), kMaxTarBytes);
  TarReader tar([&gunzip](std::span<std::uint8_t> out) { return gunzip->read(out); });
  for (std::uint64_t index = 0;; ++index) {
    if (job.cancelled()) {
      return base::fail(errors::kCancelled, "install cancelled");
    }
    auto entry = tar.next();
    if (!entry) {
      return invalid("archive read failed: " + entry.error().code);
    }
    if (!*entry) {
      return {};
    }
    if (index >= kMaxEntries) {
      return invalid("too many entries");
    }
    if (auto ok = extract_entry(tar, **entry, dest); !ok) {
      return ok;
    }
  }
}

namespace {

constexpr const char* kRequiredFiles[] = {"bin/local-privacy", "bin/local-privacy-cli",
                                          "bin/python3.12", "lib/libpython3.12.dylib",
                                          "pg/bin/postgres"};

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The seal must verify for the helper and libpython always, and at installation (with a job)
// also for every program and library.
bool needs_seal(const std::string& rel, bool macho, bool installing) {
  if (rel == "bin/local-privacy" || rel == "lib/libpython3.12.dylib") {
    return true;
  }
  return installing && (macho || rel == "bin/python3.12" || rel.rfind("pg/bin/", 0) == 0 ||
                        ends_with(rel, ".so") || ends_with(rel, ".dylib"));
}

base::Result<Manifest> read_manifest(const fs::path& dir, const Expected& expected) {
  if (internal::is_link(dir)) {
    return invalid("tree is a symbolic link");
  }
  auto bytes = internal::read_regular_file(dir / "manifest.json", kMaxManifestBytes);
  if (!bytes) {
    return base::fail(bytes.error());
  }
  if (base::hex_lower(base::sha256(base::as_bytes(*bytes))) != expected.manifest_sha256) {
    return invalid("manifest.json digest differs from the feed");
  }
  auto m = parse_manifest(base::as_bytes(*bytes));
  if (!m) {
    return m;
  }
  if (m->schema != "1.1" || m->arch != "macos-aarch64" || m->version != expected.version ||
      m->team_id != expected.team_id || m->id != expected.application_id) {
    return invalid("manifest.json names another component");
  }
  for (const char* required : kRequiredFiles) {
    if (!m->files.count(required)) {
      return invalid(std::string("manifest.json does not list ") + required);
    }
  }
  return m;
}

struct Walk {
  const fs::path& top;
  Manifest& manifest;
  const Job* job;
};

base::Status check_file(Walk& walk, const std::string& rel, const fs::path& path) {
  auto it = walk.manifest.files.find(rel);
  if (it == walk.manifest.files.end()) {
    return invalid("unlisted file " + rel);
  }
  std::string expected = it->second;
  walk.manifest.files.erase(it);
  auto d = digest(path);
  if (!d || d->sha256 != expected) {
    return invalid("digest of " + rel + " differs");
  }
  if (needs_seal(rel, d->macho, walk.job != nullptr)) {
    if (auto ok = apple::verify(path, walk.manifest.team_id); !ok) {
      return ok;
    }
  }
  return {};
}

// Lists one directory and handles its entries; subdirectories go on the stack.
base::Status walk_dir(Walk& walk, const std::string& rel_dir, std::vector<std::string>& stack) {
  const fs::path dir = rel_dir.empty() ? walk.top : walk.top / rel_dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return invalid("cannot list " + dir.string());
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (walk.job && walk.job->cancelled()) {
      return base::fail(errors::kCancelled, "install cancelled");
    }
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) != 0) {
      return invalid("cannot read " + rel);
    }
    if (S_ISDIR(st.st_mode)) {
      stack.push_back(rel);
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return invalid(rel + " is not a plain file");
    }
    if (!base::is_valid_utf8(rel)) {
      return invalid("file name is not UTF-8");
    }
    if (rel == "manifest.json") {
      continue;
    }
    if (auto ok = check_file(walk, rel, dir / name); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace

base::Status verify(const fs::path& dir, const Expected& expected, const Job* job) {
  auto manifest = read_manifest(dir, expected);
  if (!manifest) {
    return base::fail(manifest.error());
  }
  Walk walk{dir, *manifest, job};
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    if (auto ok = walk_dir(walk, rel, stack); !ok) {
      return ok;
    }
  }
  if (!manifest->files.empty()) {
    return invalid("listed file missing: " + manifest->files.begin()->first);
  }
  return {};
}

}  // namespace quillmere::local_privacy::runtime::archive
