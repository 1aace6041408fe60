// The stored items byte for byte, and how strictly they are read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "src/private_link/store/device_store.hpp"
#include "src/private_link/store/memory_vault.hpp"
#include "tests/src/private_link/store/store_fixtures.hpp"

namespace quillmere::private_link {
namespace {

using testing::item_text;
using testing::peer_id;
using testing::peer_key;
using testing::put_item;

const ScopeKey SCOPE{"acme", "ann", "roadmap"};

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QM_TEST_DATA_DIR) + "/store/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StoredItemsTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  DeviceStore store_{vault_, [] { return std::uint64_t{1'700'000'000}; }};
};

TEST_F(StoredItemsTest, ItemsAreWrittenCompactlyInDeclaredOrder) {
  ASSERT_EQ(fixture("legacy_identity.json"), testing::LEGACY_IDENTITY);
  put_item(*vault_, LEGACY_IDENTITY_ACCOUNT, fixture("legacy_identity.json"));
  // A scoped revoke writes the migrated map, which then holds only the legacy identity.
  ASSERT_TRUE(store_.revoke_self_for(SCOPE).has_value());
  EXPECT_EQ(item_text(*vault_, IDENTITY_MAP_ACCOUNT), fixture("identity_map.json"));

  ASSERT_TRUE(vault_->remove(TRUST_TABLE_ACCOUNT).has_value());
  ASSERT_TRUE(store_.trust_peer(SCOPE, peer_id(1), peer_key(1), "pair-1", "123-456"));
  EXPECT_EQ(item_text(*vault_, TRUST_TABLE_ACCOUNT), fixture("trust_table.json"));
}

TEST_F(StoredItemsTest, TrustTableFieldsThatAreKeptAsRead) {
  // Version 5, a record without "revokedAt" and an unknown key: all read; written back with
  // the version as read and "revokedAt" present.
  std::string table = fixture("trust_table.json");
  table.replace(table.find(R"("version":1)"), 11, R"("version":5)");
  table.replace(table.find(R"(,"revokedAt":null)"), 17, R"(,"note":{"any":[1,2]})");
  put_item(*vault_, TRUST_TABLE_ACCOUNT, table);
  auto record = store_.get_trusted_peer(SCOPE, peer_id(1), std::nullopt);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->revoked_at, std::nullopt);

  ASSERT_TRUE(store_.trust_peer(SCOPE, peer_id(2), peer_key(2), "pair-2", "123-456"));
  const auto written = *item_text(*vault_, TRUST_TABLE_ACCOUNT);
  EXPECT_TRUE(written.starts_with(R"({"version":5,"peers":{)")) << written;
  const auto reread = parse_trust_table(base::as_bytes(written));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->peers.at(SCOPE.peer_map_key(peer_id(1))), *record);
  EXPECT_EQ(written.find("note"), std::string::npos);
  EXPECT_NE(written.find(R"("revoked":false,"revokedAt":null})"), std::string::npos);
}

TEST_F(StoredItemsTest, UnreadableTrustTables) {
  const std::string good = fixture("trust_table.json");
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::size_t start = good.find(R"({"enterprise")");
  const std::string record = good.substr(start, good.size() - 2 - start);
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"repeated key", replaced(R"("revoked":false)", R"("revoked":false,"revoked":true)")},
      {"repeated peer", R"({"version":1,"peers":{"k":)" + record + R"(,"k":)" + record + "}}"},
      {"missing pairedAt", replaced(R"("pairedAt":1700000000,)", "")},
      {"missing peers", R"({"version":1})"},
      {"version 256", replaced(R"("version":1)", R"("version":256)")},
      {"negative pairedAt", replaced("1700000000", "-1")},
      {"fractional pairedAt", replaced("1700000000", "1700000000.0")},
      {"pairedAt beyond 64 bits", replaced("1700000000", "18446744073709551616")},
      {"revokedAt as text", replaced(R"("revokedAt":null)", R"("revokedAt":"0")")},
      {"revoked as number", replaced(R"("revoked":false)", R"("revoked":0)")},
      {"trailing data", good + "x"},
      {"NUL then garbage", good + std::string("\0garbage", 8)},
      {"NUL alone after the object", good + std::string(1, '\0')},
      {"byte-order mark before the object", "\xEF\xBB\xBF" + good},
      {"two objects", good + good},
      {"an array", "[" + good + "]"},
      {"empty", ""},
      {"not UTF-8", replaced("pair-1", "pair-\xff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_item(*vault_, TRUST_TABLE_ACCOUNT, c.text);
    EXPECT_EQ(store_.get_trusted_peer(SCOPE, peer_id(1), std::nullopt).error().code,
              "corrupted_trust_store");
    EXPECT_EQ(store_.list_trusted_peers(SCOPE).error().code, "corrupted_trust_store");
    EXPECT_EQ(store_.trust_peer(SCOPE, peer_id(2), peer_key(2), "p", "123-456").error().code,
              "corrupted_trust_store");
    EXPECT_EQ(store_.revoke_peer(SCOPE, peer_id(1)).error().code, "corrupted_trust_store");
    EXPECT_EQ(item_text(*vault_, TRUST_TABLE_ACCOUNT), c.text) << "never overwritten";
  }
  put_item(*vault_, TRUST_TABLE_ACCOUNT, " \n" + good + "\t ");
  EXPECT_TRUE(store_.get_trusted_peer(SCOPE, peer_id(1), std::nullopt).has_value())
      << "white space around the object is fine";
}

TEST_F(StoredItemsTest, TextsThatCannotBeStoredFailToEncode) {
  // A SAS code is checked only for its length and hyphen; bytes that are not UTF-8 would be
  // written altered, so the write refuses them.
  auto r = store_.trust_peer(SCOPE, peer_id(1), peer_key(1), "p", "\xff\xfe\xfd-abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "trust_store_encode_failed");
  EXPECT_EQ(item_text(*vault_, TRUST_TABLE_ACCOUNT), std::nullopt);
}

}  // namespace
}  // namespace quillmere::private_link
