#pragma once
// A vault in memory. Each vault has its own lock key ("mem:" and a fresh version-4 UUID), so
// device stores over different memory vaults never wait for each other. Never fails.

#include <map>
#include <mutex>

#include "src/private_link/store/vault.hpp"

namespace quillmere::private_link {

inline constexpr std::string_view MEMORY_VAULT_BACKEND_NAME = "memory-test-vault";

class MemoryVault final : public VaultBackend {
 public:
  MemoryVault();

  base::Result<std::optional<base::Bytes>> get(std::string_view account) override;
  base::Status set(std::string_view account, base::ByteView bytes) override;
  base::Status remove(std::string_view account) override;
  std::string_view backend_name() const override { return MEMORY_VAULT_BACKEND_NAME; }
  std::string lock_key() const override { return lock_key_; }

 private:
  const std::string lock_key_;
  std::mutex mutex_;                                       // held for one get, set or remove only
  std::map<std::string, base::Bytes, std::less<>> items_;  // guarded by mutex_
};

}  // namespace quillmere::private_link
