#include "src/private_link/store/vault.hpp"

#include "src/private_link/store/keychain_vault.hpp"

namespace quillmere::private_link {

base::Result<std::shared_ptr<VaultBackend>> platform_vault(std::optional<std::string_view>) {
  return std::shared_ptr<VaultBackend>(
      std::make_shared<AppleKeychainVault>(std::string(PRIVATE_LINK_KEYCHAIN_SERVICE)));
}

}  // namespace quillmere::private_link
