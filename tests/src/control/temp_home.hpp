#pragma once
// A fresh temporary directory that serves as HOME for one test; the previous HOME comes back
// and the directory is removed at the end.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-ctl-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    if (const char* old = std::getenv("HOME")) {
      old_ = old;
    }
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
      if (e.is_directory(ec) && !e.is_symlink(ec)) {
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, ec);
      }
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

}  // namespace testing_support
