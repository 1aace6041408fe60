#include "src/private_link/store/device_store.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "src/private_link/store/memory_vault.hpp"
#include "tests/src/private_link/store/store_fixtures.hpp"

namespace quillmere::private_link {
namespace {

using testing::item_text;
using testing::peer_id;
using testing::peer_key;
using testing::put_item;

const ScopeKey SCOPE{"acme", "ann", "roadmap"};
const ScopeKey OTHER_SCOPE{"acme", "ann", "budget"};

class DeviceStoreTest : public ::testing::Test {
 protected:
  base::Result<TrustedPeerRecord> trust(int n, const ScopeKey& scope = SCOPE,
                                        std::string pair = "pair-1") {
    return store_.trust_peer(scope, peer_id(n), peer_key(n), pair, "123-456");
  }

  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  std::uint64_t now_ = 1'700'000'000;
  DeviceStore store_{vault_, [this] { return now_; }};
};

TEST_F(DeviceStoreTest, ScopeValidation) {
  struct Case {
    const char* name;
    ScopeKey scope;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", SCOPE, true},
      {"enterprise star", {"*", "ann", "p"}, false},
      {"enterprise two stars", {"**", "ann", "p"}, true},
      {"user and project stars", {"acme", "*", "*"}, true},
      {"project of 256 bytes", {"acme", "ann", std::string(256, 'p')}, true},
      {"project of 257 bytes", {"acme", "ann", std::string(257, 'p')}, false},
      {"user with trailing space", {"acme", "ann ", "p"}, false},
      {"user holding a tab", {"acme", "a\tnn", "p"}, false},
      {"empty enterprise", {"", "ann", "p"}, false},
      {"not UTF-8", {"acme", "\xff", "p"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.scope.validate().has_value(), c.valid);
    const auto identity = store_.ensure_identity_for(c.scope);
    EXPECT_EQ(identity.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(identity.error().code, "invalid_scope");
      EXPECT_EQ(store_.list_trusted_peers(c.scope).error().code, "invalid_scope");
      EXPECT_EQ(store_.revoke_self_for(c.scope).error().code, "invalid_scope");
    }
  }
  EXPECT_EQ(SCOPE.peer_map_key("x"),
            "acme\x1f"
            "ann\x1f"
            "roadmap\x1fx");
}

TEST_F(DeviceStoreTest, IdentitiesAreStablePerScopeAndSignWithTheShownKey) {
  auto def = store_.ensure_identity_for(std::nullopt);
  auto scoped = store_.ensure_identity_for(SCOPE);
  ASSERT_TRUE(def && scoped);
  EXPECT_NE(def->device_id, scoped->device_id);
  EXPECT_EQ(scoped->storage_backend, "memory-test-vault");
  EXPECT_TRUE(base::is_valid_uuid_v4(scoped->device_id));
  EXPECT_EQ(store_.ensure_identity_for(SCOPE)->device_id, scoped->device_id);

  DeviceStore fresh(vault_);
  auto signing = fresh.load_signing_key_for(SCOPE);
  ASSERT_TRUE(signing.has_value());
  EXPECT_EQ(signing->device_id, scoped->device_id);
  EXPECT_EQ(encode_public_key_b64url(signing->signing_key.public_key_bytes()), scoped->public_key);
  EXPECT_EQ(scoped->to_json().dump(), R"({"deviceId":")" + scoped->device_id +
                                          R"(","publicKey":")" + scoped->public_key +
                                          R"(","storageBackend":"memory-test-vault"})");
}

TEST_F(DeviceStoreTest, LegacyIdentityIsMigratedOnTheFirstMapWrite) {
  put_item(*vault_, LEGACY_IDENTITY_ACCOUNT, testing::LEGACY_IDENTITY);
  auto def = store_.ensure_identity_for(std::nullopt);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->device_id, testing::LEGACY_DEVICE_ID);
  EXPECT_EQ(def->public_key, peer_key(1)) << "the legacy seed is 32 bytes of 0x01";
  EXPECT_EQ(item_text(*vault_, IDENTITY_MAP_ACCOUNT), std::nullopt) << "a read writes nothing";

  ASSERT_TRUE(store_.ensure_identity_for(SCOPE).has_value());
  const std::string text = item_text(*vault_, IDENTITY_MAP_ACCOUNT).value_or("");
  const auto map = parse_identity_map(base::Bytes(text.begin(), text.end()));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->identities.size(), 2u);
  EXPECT_EQ(map->identities.at("__default__").device_id, testing::LEGACY_DEVICE_ID);
  EXPECT_TRUE(map->identities.contains(SCOPE.identity_map_key()));
  EXPECT_TRUE(item_text(*vault_, LEGACY_IDENTITY_ACCOUNT).has_value()) << "kept, never written";

  // From now on the map holds the default identity, whatever the legacy item says.
  put_item(*vault_, LEGACY_IDENTITY_ACCOUNT, "garbage");
  EXPECT_EQ(store_.ensure_identity_for(std::nullopt)->device_id, testing::LEGACY_DEVICE_ID);
}

TEST_F(DeviceStoreTest, CorruptedIdentityMap) {
  put_item(*vault_, LEGACY_IDENTITY_ACCOUNT, testing::LEGACY_IDENTITY);
  const std::string old_map = R"({"version":1,"identities":{}})";
  put_item(*vault_, IDENTITY_MAP_ACCOUNT, old_map);
  EXPECT_EQ(store_.ensure_identity_for(std::nullopt).error().code, "corrupted_identity_store");
  EXPECT_EQ(store_.load_signing_key_for(SCOPE).error().code, "corrupted_identity_store");
  EXPECT_EQ(trust(1).error().code, "corrupted_identity_store");
  EXPECT_EQ(store_.revoke_self_for(SCOPE).error().code, "corrupted_identity_store");
  EXPECT_EQ(item_text(*vault_, IDENTITY_MAP_ACCOUNT), old_map) << "never repaired";

  ASSERT_TRUE(store_.revoke_self_for(std::nullopt).has_value());
  for (auto account : {LEGACY_IDENTITY_ACCOUNT, IDENTITY_MAP_ACCOUNT, TRUST_TABLE_ACCOUNT}) {
    EXPECT_EQ(item_text(*vault_, account), std::nullopt) << account;
  }
}

TEST_F(DeviceStoreTest, BadStoredIdentities) {
  const std::string good_seed = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  const std::string good_id(testing::LEGACY_DEVICE_ID);
  auto record = [](std::string version, std::string id, std::string seed) {
    return R"({"version":)" + version + R"(,"device_id":")" + id + R"(","seed_b64":")" + seed +
           R"("})";
  };
  struct Case {
    const char* name;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"version 2", record("2", good_id, good_seed)},
      {"version out of range", record("256", good_id, good_seed)},
      {"version 1.0", record("1.0", good_id, good_seed)},
      {"device id of version 1", record("1", "3f2504e0-4f89-11d3-9a0c-0305e82c3301", good_seed)},
      {"seed of 31 bytes", record("1", good_id, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==")},
      {"seed without padding", record("1", good_id, good_seed.substr(0, 43))},
      {"seed with stray low bits", record("1", good_id, good_seed.substr(0, 42) + "F=")},
      {"seed in the URL-safe alphabet",
       record("1", good_id, "-gICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=")},
      {"missing seed", R"({"version":1,"device_id":")" + good_id + R"("})"},
      {"repeated key", record("1", good_id, good_seed).insert(1, R"("version":1,)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // As the legacy item, while no map exists, it spoils every identity read.
    auto vault = std::make_shared<MemoryVault>();
    DeviceStore store(vault);
    put_item(*vault, LEGACY_IDENTITY_ACCOUNT, c.record);
    EXPECT_EQ(store.ensure_identity_for(SCOPE).error().code, "corrupted_identity_store");
    EXPECT_EQ(store.ensure_identity_for(std::nullopt).error().code, "corrupted_identity_store");
    EXPECT_EQ(item_text(*vault, IDENTITY_MAP_ACCOUNT), std::nullopt);
  }
  for (const auto& c : cases) {
    if (std::string_view(c.name) == "version out of range" ||
        std::string_view(c.name) == "version 1.0" || std::string_view(c.name) == "missing seed" ||
        std::string_view(c.name) == "repeated key") {
      continue;  // unparseable entries spoil the whole map, covered below
    }
    SCOPED_TRACE(c.name);
    // Inside the map, only the scope it is kept under fails.
    auto vault = std::make_shared<MemoryVault>();
    DeviceStore store(vault);
    put_item(*vault, IDENTITY_MAP_ACCOUNT,
             R"({"version":2,"identities":{"acme\u001fann\u001froadmap":)" + c.record + "}}");
    EXPECT_EQ(store.ensure_identity_for(SCOPE).error().code, "corrupted_identity_store");
    EXPECT_EQ(store.trust_peer(SCOPE, peer_id(1), peer_key(1), "p", "123-456").error().code,
              "corrupted_identity_store");
    EXPECT_TRUE(store.ensure_identity_for(OTHER_SCOPE).has_value());
    EXPECT_TRUE(store.ensure_identity_for(std::nullopt).has_value());
  }
  put_item(*vault_, IDENTITY_MAP_ACCOUNT,
           R"({"version":2,"identities":{"x":)" + record("256", good_id, good_seed) + "}}");
  EXPECT_EQ(store_.ensure_identity_for(OTHER_SCOPE).error().code, "corrupted_identity_store");
}

TEST_F(DeviceStoreTest, TrustGetAndReplace) {
  auto first = trust(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->paired_at, now_);
  EXPECT_FALSE(first->revoked);
  EXPECT_EQ(first->revoked_at, std::nullopt);
  EXPECT_EQ(*store_.get_trusted_peer(SCOPE, peer_id(1), std::nullopt), *first);
  EXPECT_EQ(*store_.get_trusted_peer(SCOPE, peer_id(1), peer_key(1)), *first);

  now_ += 60;
  auto second = trust(1, SCOPE, "pair-2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->paired_at, now_);
  EXPECT_EQ(second->pair_id, "pair-2");
  EXPECT_EQ(*store_.get_trusted_peer(SCOPE, peer_id(1), std::nullopt), *second);

  EXPECT_EQ(store_.trust_peer(SCOPE, peer_id(1), peer_key(2), "p", "123-456").error().code,
            "identity_key_changed");
  EXPECT_EQ(store_.get_trusted_peer(SCOPE, peer_id(1), peer_key(2)).error().code,
            "identity_key_changed");
  EXPECT_EQ(store_.get_trusted_peer(OTHER_SCOPE, peer_id(1), std::nullopt).error().code,
            "peer_not_paired");
  EXPECT_EQ(store_.get_trusted_peer(SCOPE, "not-a-uuid", std::nullopt).error().code,
            "invalid_device_id");
}

TEST_F(DeviceStoreTest, RevocationIsFinal) {
  ASSERT_TRUE(trust(1).has_value());
  EXPECT_EQ(store_.revoke_peer(SCOPE, peer_id(1)), true);
  now_ += 5;
  EXPECT_EQ(store_.revoke_peer(SCOPE, peer_id(1)), true) << "marked again";
  const auto table = parse_trust_table(base::as_bytes(*item_text(*vault_, TRUST_TABLE_ACCOUNT)));
  EXPECT_EQ(table->peers.at(SCOPE.peer_map_key(peer_id(1))).revoked_at, now_);

  EXPECT_EQ(store_.get_trusted_peer(SCOPE, peer_id(1), std::nullopt).error().code, "peer_revoked");
  EXPECT_EQ(store_.get_trusted_peer(SCOPE, peer_id(1), peer_key(1)).error().code, "peer_revoked");
  EXPECT_EQ(store_.get_trusted_peer(SCOPE, peer_id(1), peer_key(2)).error().code,
            "identity_key_changed");
  EXPECT_EQ(trust(1).error().code, "peer_revoked");
  EXPECT_EQ(store_.trust_peer(SCOPE, peer_id(1), peer_key(2), "p", "123-456").error().code,
            "identity_key_changed");
  EXPECT_TRUE(store_.list_trusted_peers(SCOPE)->empty());
  EXPECT_EQ(store_.revoke_peer(SCOPE, "nope").error().code, "invalid_device_id");
}

TEST_F(DeviceStoreTest, RevokingAnUnknownPeerWritesNothing) {
  EXPECT_EQ(store_.revoke_peer(SCOPE, peer_id(9)), false);
  EXPECT_EQ(item_text(*vault_, TRUST_TABLE_ACCOUNT), std::nullopt);
}

TEST_F(DeviceStoreTest, TrustInputChecks) {
  struct Case {
    const char* name;
    std::string device_id;
    std::string key;
    std::string pair_id;
    std::string sas;
    std::string code;  // empty: accepted
  };
  const std::string id = peer_id(1);
  const std::string key = peer_key(1);
  const std::vector<Case> cases = {
      {"sas three hyphen three", id, key, "p", "000-999", ""},
      {"sas six hyphen", id, key, "p", "123456-", "invalid_sas_code"},
      {"sas four two", id, key, "p", "1234-56", "invalid_sas_code"},
      {"sas of eight bytes", id, key, "p", "123-4567", "invalid_sas_code"},
      {"pair id of 128 bytes", id, key, std::string(128, 'p'), "123-456", ""},
      {"pair id of 129 bytes", id, key, std::string(129, 'p'), "123-456", "invalid_peer_input"},
      {"empty pair id", id, key, "", "123-456", "invalid_peer_input"},
      {"padded pair id", id, key, " p", "123-456", "invalid_peer_input"},
      {"device id not a UUID", "peer", key, "p", "123-456", "invalid_peer_input"},
      {"key too short", id, key.substr(1), "p", "123-456", "invalid_public_key"},
      // Checks run in order: the scope first, the SAS code last.
      {"bad key and bad sas", id, "", "p", "x", "invalid_public_key"},
      {"bad id and bad key", "x", "", "p", "x", "invalid_peer_input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = store_.trust_peer(SCOPE, c.device_id, c.key, c.pair_id, c.sas);
    EXPECT_EQ(r ? std::string() : r.error().code, c.code);
  }
  EXPECT_EQ(store_.trust_peer({"*", "u", "p"}, "x", "", "", "").error().code, "invalid_scope");
}

TEST_F(DeviceStoreTest, PeerIdsAreComparedByteForByte) {
  const auto self = store_.ensure_identity_for(SCOPE)->device_id;
  EXPECT_EQ(store_.trust_peer(SCOPE, self, peer_key(1), "p", "123-456").error().code,
            "cannot_pair_self");
  std::string upper_self = self;
  std::transform(upper_self.begin(), upper_self.end(), upper_self.begin(), ::toupper);
  auto upper = store_.trust_peer(SCOPE, upper_self, peer_key(1), "p", "123-456");
  ASSERT_TRUE(upper.has_value()) << "not recognised as this device";
  EXPECT_EQ(upper->peer_device_id, upper_self);

  const std::string lower = "abcdef01-0000-4000-8000-000000000000";
  const std::string capitals = "ABCDEF01-0000-4000-8000-000000000000";
  ASSERT_TRUE(store_.trust_peer(SCOPE, lower, peer_key(2), "p", "123-456").has_value());
  ASSERT_TRUE(store_.trust_peer(SCOPE, capitals, peer_key(3), "p", "123-456").has_value());
  EXPECT_EQ(store_.get_trusted_peer(SCOPE, capitals, std::nullopt)->peer_public_key, peer_key(3));
  EXPECT_EQ(store_.get_trusted_peer(SCOPE, lower, std::nullopt)->peer_public_key, peer_key(2));
}

TEST_F(DeviceStoreTest, ListingFiltersAndSorts) {
  for (int n : {5, 3, 9, 1}) {
    ASSERT_TRUE(trust(n).has_value());
  }
  ASSERT_TRUE(trust(2, OTHER_SCOPE).has_value());
  ASSERT_TRUE(store_.trust_peer(SCOPE, "FFFFFFFF-0000-4000-8000-000000000000", peer_key(7), "p",
                                "123-456"));
  ASSERT_EQ(store_.revoke_peer(SCOPE, peer_id(9)), true);
  const auto listed = store_.list_trusted_peers(SCOPE);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *listed) {
    ids.push_back(r.peer_device_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{peer_id(1), peer_id(3), peer_id(5),
                                           "FFFFFFFF-0000-4000-8000-000000000000"}));
}

TEST_F(DeviceStoreTest, RevokeSelfForAScope) {
  const auto before = store_.ensure_identity_for(SCOPE)->device_id;
  const auto other = store_.ensure_identity_for(OTHER_SCOPE)->device_id;
  ASSERT_TRUE(trust(1).has_value());
  ASSERT_TRUE(trust(2).has_value());
  ASSERT_TRUE(store_.revoke_peer(SCOPE, peer_id(2)).has_value());
  ASSERT_TRUE(trust(3, OTHER_SCOPE).has_value());

  ASSERT_TRUE(store_.revoke_self_for(SCOPE).has_value());
  const auto table = parse_trust_table(base::as_bytes(*item_text(*vault_, TRUST_TABLE_ACCOUNT)));
  ASSERT_EQ(table->peers.size(), 1u) << "revoked records of the scope go too";
  EXPECT_TRUE(table->peers.contains(OTHER_SCOPE.peer_map_key(peer_id(3))));
  EXPECT_EQ(store_.ensure_identity_for(OTHER_SCOPE)->device_id, other);
  EXPECT_NE(store_.ensure_identity_for(SCOPE)->device_id, before);

  // Both items are written even when there is nothing to remove.
  auto empty = std::make_shared<MemoryVault>();
  ASSERT_TRUE(DeviceStore(empty).revoke_self_for(SCOPE).has_value());
  EXPECT_EQ(item_text(*empty, IDENTITY_MAP_ACCOUNT), R"({"version":2,"identities":{}})");
  EXPECT_EQ(item_text(*empty, TRUST_TABLE_ACCOUNT), R"({"version":1,"peers":{}})");
}

TEST_F(DeviceStoreTest, RevokeSelfForEverything) {
  ASSERT_TRUE(store_.revoke_self_for(std::nullopt).has_value()) << "an empty vault";
  const auto before = store_.ensure_identity_for(std::nullopt)->device_id;
  ASSERT_TRUE(trust(1).has_value());
  ASSERT_TRUE(store_.revoke_self_for(std::nullopt).has_value());
  EXPECT_EQ(item_text(*vault_, TRUST_TABLE_ACCOUNT), std::nullopt);
  EXPECT_NE(store_.ensure_identity_for(std::nullopt)->device_id, before);
}

// A vault whose writes of one account fail, to see what stays written.
class FailingWrites final : public VaultBackend {
 public:
  FailingWrites(std::shared_ptr<VaultBackend> inner, std::string account)
      : inner_(std::move(inner)), account_(std::move(account)) {}
  base::Result<std::optional<base::Bytes>> get(std::string_view a) override {
    return inner_->get(a);
  }
  base::Status set(std::string_view a, base::ByteView b) override {
    return a == account_ ? base::fail(base::Error{"keychain_write_failed:-34"}) : inner_->set(a, b);
  }
  base::Status remove(std::string_view a) override {
    return a == account_ ? base::fail(base::Error{"keychain_delete_failed:-34"})
                         : inner_->remove(a);
  }
  std::string_view backend_name() const override { return inner_->backend_name(); }
  std::string lock_key() const override { return inner_->lock_key(); }

 private:
  std::shared_ptr<VaultBackend> inner_;
  std::string account_;
};

TEST_F(DeviceStoreTest, VaultErrorsPassThroughWithoutRollback) {
  DeviceStore trust_fails(
      std::make_shared<FailingWrites>(vault_, std::string(TRUST_TABLE_ACCOUNT)));
  EXPECT_EQ(trust_fails.trust_peer(SCOPE, peer_id(1), peer_key(1), "p", "123-456").error().code,
            "keychain_write_failed:-34");
  EXPECT_TRUE(item_text(*vault_, IDENTITY_MAP_ACCOUNT).has_value()) << "the identity stays";

  DeviceStore map_fails(std::make_shared<FailingWrites>(vault_, std::string(IDENTITY_MAP_ACCOUNT)));
  EXPECT_EQ(map_fails.ensure_identity_for(OTHER_SCOPE).error().code, "keychain_write_failed:-34")
      << "no identity is handed out that was not stored";
  put_item(*vault_, LEGACY_IDENTITY_ACCOUNT, testing::LEGACY_IDENTITY);
  put_item(*vault_, TRUST_TABLE_ACCOUNT, "{}");
  EXPECT_EQ(map_fails.revoke_self_for(std::nullopt).error().code, "keychain_delete_failed:-34");
  EXPECT_EQ(item_text(*vault_, LEGACY_IDENTITY_ACCOUNT), std::nullopt) << "deleted first";
  EXPECT_TRUE(item_text(*vault_, IDENTITY_MAP_ACCOUNT).has_value()) << "the failed one stays";
  EXPECT_EQ(item_text(*vault_, TRUST_TABLE_ACCOUNT), "{}") << "and the rest is not attempted";
}

}  // namespace
}  // namespace quillmere::private_link
