#pragma once
// A throw-away keychain for one test: a fresh directory under /tmp, made the user's store
// through QUILLMERE_KEYCHAIN_DIR, with the test hooks cleared before and after.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/mac/keychain/cf.hpp"
#include "platform/mac/keychain/item_store.hpp"

namespace mac::keychain::testing {

class KeychainSandbox {
 public:
  KeychainSandbox() {
    std::string pattern = "/tmp/qm-keychain-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    ::setenv(KEYCHAIN_DIR_ENV, store_dir().c_str(), 1);
    reset();
    cf::testing::reset();
  }
  ~KeychainSandbox() {
    reset();
    cf::testing::reset();
    ::unsetenv(KEYCHAIN_DIR_ENV);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  KeychainSandbox(const KeychainSandbox&) = delete;
  KeychainSandbox& operator=(const KeychainSandbox&) = delete;

  // A scratch directory of the test's own.
  const std::string& root() const { return root_; }
  // The store's directory (made on first use).
  std::string store_dir() const { return root_ + "/keychain"; }

 private:
  std::string root_;
};

}  // namespace mac::keychain::testing
