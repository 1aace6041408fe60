#include "src/private_link/ice_turn/ice_server_config.hpp"

#include <gtest/gtest.h>

#include "src/private_link/ice_turn/errors.hpp"

namespace quillmere::private_link::ice_turn {
namespace {

TEST(IceServerConfig, AcceptedForms) {
  struct Case {
    const char* json;
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;
  };
  const Case cases[] = {
      {R"({"urls":["stun:a"]})", {"stun:a"}, std::nullopt, std::nullopt},
      {R"({"urls":["turn:a","turns:b"],"username":"u","credential":"p","extra":1})",
       {"turn:a", "turns:b"},
       "u",
       "p"},
      {R"({"urls":["turn:a"],"username":null,"credential":"p"})", {"turn:a"}, std::nullopt, "p"},
      {R"([["turn:a"],"u","p"])", {"turn:a"}, "u", "p"},
      {R"([["stun:a"]])", {"stun:a"}, std::nullopt, std::nullopt},
      {R"([["stun:a"],null])", {"stun:a"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = parse_ice_server_config(*base::parse_json_strict(c.json));
    ASSERT_TRUE(parsed) << parsed.error().detail;
    EXPECT_EQ(parsed->urls, c.urls);
    EXPECT_EQ(parsed->username, c.username);
    EXPECT_EQ(parsed->credential, c.credential);
  }
  EXPECT_TRUE(
      parse_ice_server_config(*base::parse_json_strict(R"([["t"],"u","p"])"))->has_credential());
  EXPECT_FALSE(
      parse_ice_server_config(*base::parse_json_strict(R"([["t"],"u"])"))->has_credential());
}

TEST(IceServerConfig, RejectedForms) {
  for (const char* json : {
           R"({"urls":"stun:a"})",
           R"({})",
           R"({"urls":null})",
           R"({"urls":[]})",
           R"({"urls":["stun:a",1]})",
           R"({"URLS":["stun:a"]})",
           R"({"urls":["turn:a"],"username":5})",
           R"({"urls":["turn:a"],"credential":{}})",
           R"([])",
           R"([["turn:a"],"u","p","x"])",
           R"(["turn:a"])",
           R"("stun:a")",
           R"(null)",
       }) {
    SCOPED_TRACE(json);
    auto parsed = parse_ice_server_config(*base::parse_json_strict(json));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, errors::kInvalidRequest);
  }
}

}  // namespace
}  // namespace quillmere::private_link::ice_turn
