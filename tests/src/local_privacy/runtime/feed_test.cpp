#include "src/local_privacy/runtime/feed.hpp"

#include <gtest/gtest.h>

#include "platform/base/base64.hpp"
#include "tests/src/local_privacy/runtime/fixture.hpp"

namespace quillmere::local_privacy::runtime {
namespace {

using testing::Component;

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_test_settings();
    component_.version = "1.4.0";
    component_.archive = "archive bytes";
    component_.manifest = "{}";
    component_.sha256 = testing::sha256_hex(component_.archive);
    component_.file_name =
        "quillmere-local-privacy-1.4.0-" + component_.sha256.substr(0, 8) + "-macos-aarch64.tar.gz";
  }

  // Parses `feed` as written, signed by the test key.
  base::Result<Release> parse_signed(const std::string& feed) {
    return parse(base::as_bytes(feed), testing::sign_feed(feed), testing::kTeam);
  }
  base::Result<Release> parse_json(const base::Json& feed) { return parse_signed(feed.dump()); }

  Component component_;
};

TEST_F(FeedTest, AcceptsASignedFeedAndBuildsTheState) {
  const std::string feed = component_.feed_json().dump();
  const std::string signature = " " + testing::sign_feed(feed) + "\n";  // white space kept
  auto release = parse(base::as_bytes(feed), signature, testing::kTeam);
  ASSERT_TRUE(release) << release.error().detail;
  EXPECT_EQ(release->application_id, testing::kAppId);
  EXPECT_EQ(release->version, "1.4.0");
  EXPECT_EQ(release->entry.size, component_.archive.size());
  EXPECT_EQ(release->entry.url, component_.file_name);
  EXPECT_EQ(release->state, (base::Json{{"version", "1.4.0"},
                                        {"team_id", testing::kTeam},
                                        {"manifest_sha256", testing::sha256_hex("{}")},
                                        {"signed", base::base64_encode(base::as_bytes(feed))},
                                        {"signature", signature}}));
}

TEST_F(FeedTest, SignatureCoversTheExactBytes) {
  const std::string feed = component_.feed_json().dump();
  const std::string signature = testing::sign_feed(feed);
  // Reformatting without signing again fails although the JSON content is unchanged.
  const std::string pretty = component_.feed_json().dump(2);
  EXPECT_EQ(parse(base::as_bytes(pretty), signature, testing::kTeam).error().code,
            "component_invalid");
  std::string flipped = signature;
  flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {flipped, std::string("not base64!"), std::string(""),
                                 base::base64_encode(base::as_bytes(std::string(63, 'x')))}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse(base::as_bytes(feed), bad, testing::kTeam).error().code, "component_invalid");
  }
}

TEST_F(FeedTest, RuleViolations) {
  struct Case {
    const char* label;
    std::function<void(base::Json&)> edit;
    const char* code;
  } cases[] = {
      {"other application", [](base::Json& f) { f["id"] = "cn.other"; }, "component_invalid"},
      {"other component", [](base::Json& f) { f["component"] = "other"; }, "component_invalid"},
      {"no platform entry", [](base::Json& f) { f["platforms"].erase("macos-aarch64"); },
       "component_invalid"},
      {"bad version", [](base::Json& f) { f["version"] = "../1"; }, "component_invalid"},
      {"upper-case digest",
       [](base::Json& f) {
         std::string s = f["platforms"]["macos-aarch64"]["sha256"];
         for (auto& ch : s)
           ch = static_cast<char>(std::toupper(ch));
         f["platforms"]["macos-aarch64"]["sha256"] = s;
       },
       "component_invalid"},
      {"url with directory",
       [](base::Json& f) {
         f["platforms"]["macos-aarch64"]["url"] =
             "dir/" + f["platforms"]["macos-aarch64"]["url"].get<std::string>();
       },
       "component_invalid"},
      {"url with other prefix",
       [](base::Json& f) {
         f["platforms"]["macos-aarch64"]["url"] =
             "quillmere-local-privacy-1.4.0-00000000-macos-aarch64.tar.gz";
       },
       "component_invalid"},
      {"size 0", [](base::Json& f) { f["platforms"]["macos-aarch64"]["size"] = 0; },
       "component_invalid"},
      {"size too large", [](base::Json& f) { f["platforms"]["macos-aarch64"]["size"] = 268435457; },
       "component_invalid"},
      {"size not integer", [](base::Json& f) { f["platforms"]["macos-aarch64"]["size"] = 12.5; },
       "component_invalid"},
      {"other team",
       [](base::Json& f) { f["platforms"]["macos-aarch64"]["team_id"] = "OTHERTEAM1"; },
       "component_invalid"},
      {"missing manifest digest",
       [](base::Json& f) { f["platforms"]["macos-aarch64"].erase("manifest_sha256"); },
       "component_invalid"},
      {"bad minimum", [](base::Json& f) { f["min_shell_version"] = "0.1"; }, "component_invalid"},
      {"newer minor", [](base::Json& f) { f["min_shell_version"] = "0.2.0"; },
       "shell_update_required"},
      {"newer and wrong id",
       [](base::Json& f) {
         f["min_shell_version"] = "9.0.0";
         f["id"] = "cn.other";
       },
       "component_invalid"},
      {"equal version", [](base::Json& f) { f["min_shell_version"] = "0.1.67"; }, nullptr},
      {"largest size", [](base::Json& f) { f["platforms"]["macos-aarch64"]["size"] = 268435456; },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::Json feed = component_.feed_json();
    c.edit(feed);
    auto r = parse_json(feed);
    if (c.code == nullptr) {
      EXPECT_TRUE(r) << r.error().detail;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
    }
  }
  // A team argument that is not a team identifier never accepts a feed.
  const std::string feed = component_.feed_json().dump();
  EXPECT_FALSE(parse(base::as_bytes(feed), testing::sign_feed(feed), "testteam01"));
  EXPECT_FALSE(parse_signed("not json"));
  EXPECT_FALSE(parse_signed("[1]"));
}

}  // namespace
}  // namespace quillmere::local_privacy::runtime
