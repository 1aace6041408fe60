// Two application processes change one keychain's device store at the same time, as several
// instances of the client do: nothing either of them was told it stored may be lost, and no
// identity handed to JavaScript may be replaced by the other process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <string>

#include "platform/base/json.hpp"
#include "src/private_link/store/device_store.hpp"
#include "tests/platform/mac/keychain/keychain_sandbox.hpp"
#include "tests/src/private_link/store/store_fixtures.hpp"
#include "tests/support/child_process.hpp"

namespace quillmere::private_link {
namespace {

using namespace std::chrono_literals;
using testing::peer_id;
using testing::peer_key;

constexpr int SCOPES = 30;
constexpr int PEERS_EACH = 40;

// The application running the race bundle for the peers from `first_peer` on; the keychain
// directory comes from the environment it inherits.
testing_support::ChildProcess race_process(int first_peer) {
  base::Json peers = base::Json::array();
  for (int n = first_peer; n < first_peer + PEERS_EACH; ++n) {
    peers.push_back({peer_id(n), peer_key(n)});
  }
  return testing_support::ChildProcess({QM_APP,
                                        std::string(QM_TEST_DATA_DIR) + "/pl_store_race/race.js",
                                        std::to_string(SCOPES), peers.dump()});
}

TEST(StoreTwoProcessTest, ConcurrentApplicationsLoseNoPeerAndReplaceNoIdentity) {
  mac::keychain::testing::KeychainSandbox sandbox;  // the children inherit its directory
  ::setenv("LSAN_OPTIONS", "suppressions=" QM_LSAN_SUPP, 1);
  auto one = race_process(1);
  auto two = race_process(1 + PEERS_EACH);
  ASSERT_EQ(one.wait_exit(90s), 0) << one.output();
  ASSERT_EQ(two.wait_exit(90s), 0) << two.output();
  const base::Json one_ids = base::Json::parse(one.output());
  const base::Json two_ids = base::Json::parse(two.output());

  auto vault = platform_vault();
  ASSERT_TRUE(vault);
  DeviceStore store(*vault);
  auto peers = store.list_trusted_peers(ScopeKey{"race", "u", "shared"});
  ASSERT_TRUE(peers) << peers.error().code;
  std::set<std::string> kept;
  for (const auto& peer : *peers) {
    kept.insert(peer.peer_device_id);
  }
  EXPECT_EQ(kept.size(), 2u * PEERS_EACH) << "every trust reported success";

  // Both processes asked for the same scopes: each must have been handed the one identity
  // that is stored, whichever process made it.
  for (int i = 0; i < SCOPES; ++i) {
    const std::string project = "p" + std::to_string(i);
    SCOPED_TRACE(project);
    auto stored = store.ensure_identity_for(ScopeKey{"race", "u", project});
    ASSERT_TRUE(stored);
    EXPECT_EQ(one_ids.at(project), stored->device_id);
    EXPECT_EQ(two_ids.at(project), stored->device_id);
  }
}

}  // namespace
}  // namespace quillmere::private_link
