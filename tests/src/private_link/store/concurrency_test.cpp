// Device stores that share a vault's lock key never interleave their read-modify-writes;
// stores over different memory vaults never wait for each other.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "src/private_link/store/device_store.hpp"
#include "src/private_link/store/keychain_vault.hpp"
#include "src/private_link/store/memory_vault.hpp"
#include "tests/platform/mac/keychain/keychain_sandbox.hpp"
#include "tests/src/private_link/store/store_fixtures.hpp"

namespace quillmere::private_link {
namespace {

using testing::peer_id;
using testing::peer_key;

const ScopeKey SCOPE{"acme", "ann", "roadmap"};
constexpr int PER_THREAD = 20;

// Two threads, each with its own store over its own vault object, trust peers at once.
void trust_from_two_threads(std::shared_ptr<VaultBackend> a, std::shared_ptr<VaultBackend> b) {
  auto run = [](std::shared_ptr<VaultBackend> vault, int first) {
    for (int n = first; n < first + PER_THREAD; ++n) {
      DeviceStore store(vault);  // a fresh store per call, as production does
      auto r = store.trust_peer(SCOPE, peer_id(n), peer_key(n), "p", "123-456");
      EXPECT_TRUE(r.has_value()) << r.error().code;
    }
  };
  std::thread one(run, a, 1);
  std::thread two(run, b, 1 + PER_THREAD);
  one.join();
  two.join();
  auto peers = DeviceStore(a).list_trusted_peers(SCOPE);
  ASSERT_TRUE(peers.has_value());
  EXPECT_EQ(peers->size(), 2u * PER_THREAD);
}

TEST(StoreConcurrencyTest, KeychainStoresLoseNothing) {
  mac::keychain::testing::KeychainSandbox sandbox;
  const std::string service(PRIVATE_LINK_KEYCHAIN_SERVICE);
  trust_from_two_threads(std::make_shared<AppleKeychainVault>(service),
                         std::make_shared<AppleKeychainVault>(service));
}

TEST(StoreConcurrencyTest, MemoryStoresLoseNothing) {
  auto vault = std::make_shared<MemoryVault>();
  trust_from_two_threads(vault, vault);
}

// A memory vault whose reads stop until released, to hold a store's lock open.
class GatedVault final : public VaultBackend {
 public:
  base::Result<std::optional<base::Bytes>> get(std::string_view account) override {
    entered_.set_value();
    gate_.wait();
    return inner_.get(account);
  }
  base::Status set(std::string_view a, base::ByteView b) override { return inner_.set(a, b); }
  base::Status remove(std::string_view a) override { return inner_.remove(a); }
  std::string_view backend_name() const override { return inner_.backend_name(); }
  std::string lock_key() const override { return inner_.lock_key(); }

  std::promise<void> entered_;
  std::shared_future<void> gate_;

 private:
  MemoryVault inner_;
};

TEST(StoreConcurrencyTest, StoresOverDifferentMemoryVaultsDoNotBlockEachOther) {
  auto gated = std::make_shared<GatedVault>();
  std::promise<void> release;
  gated->gate_ = release.get_future().share();
  auto entered = gated->entered_.get_future();
  std::thread holder([gated] { (void)DeviceStore(gated).list_trusted_peers(SCOPE); });
  entered.wait();  // the holder now has its store lock

  // Would hang here if all memory vaults shared one lock.
  EXPECT_TRUE(DeviceStore(std::make_shared<MemoryVault>()).ensure_identity_for(SCOPE));
  release.set_value();
  holder.join();
}

}  // namespace
}  // namespace quillmere::private_link
