#pragma once
// Shared pieces of the runtime tests: the test application's keys and team, temporary
// directories, archives written by Python's tarfile, and a complete signed component.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/json.hpp"

namespace quillmere::local_privacy::runtime::testing {

inline constexpr const char* kTeam = "TESTTEAM01";
inline constexpr const char* kAppId = "cn.quillmere.test";  // the test manifest's "id"

// Sets the feed key, team and team-key settings for this process (idempotent). Call before
// anything reads the runtime configuration.
void use_test_settings();

// Base64 Ed25519 signature of `feed` by the test feed key, over the signing label and the feed.
std::string sign_feed(std::string_view feed);

// `content` sealed by the test team.
std::string sealed(std::string_view content);

// A fresh directory under the temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct TarSpecEntry {
  std::string name;
  std::string type = "file";  // file, dir, symlink, hardlink, fifo, chr
  unsigned mode = 0644;
  std::string data;
  std::string link;
  base::Json pax;  // per-entry pax records, or null
};

struct TarSpec {
  std::string format = "pax";  // pax, gnu, ustar
  std::vector<TarSpecEntry> entries;
  base::Json global;  // pax global records, or null
  struct Patch {
    std::size_t entry;
    std::size_t offset;
    std::string bytes;
  };
  std::vector<Patch> patches;
};

// Writes the archive with /usr/bin/python3's tarfile and gzip; fails the test if it cannot.
void write_tar_gz(const TarSpec& spec, const std::filesystem::path& out);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view data);

// A component of one version: its files (path -> content, sealed where required), its
// manifest.json, the archive made of both, and the feed that names it.
struct Component {
  std::string app_id = kAppId;  // the application the component is for
  std::string version;
  std::map<std::string, std::string> files;
  std::string manifest;
  std::string archive;  // the .tar.gz bytes
  std::string sha256;   // of the archive
  std::string file_name;

  // The default helper tree of `version`, every program and library sealed.
  static Component make(const std::string& version);
  // Rebuilds manifest, archive and digests after `files` changed.
  void pack(const std::filesystem::path& scratch);
  // The feed document that names this component.
  base::Json feed_json(const std::string& min_shell = "0.1.0") const;
};

std::string sha256_hex(std::string_view data);

}  // namespace quillmere::local_privacy::runtime::testing
