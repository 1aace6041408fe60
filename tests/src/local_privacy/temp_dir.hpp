#pragma once
// Test support: a fresh private directory under the system temporary directory.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quillmere::local_privacy::testing {

// A fresh private directory under the system temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lp-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quillmere::local_privacy::testing
