#include "src/private_link/native/request_records.hpp"

#include <gtest/gtest.h>

namespace quillmere::private_link::native {
namespace {

using base::Json;

TEST(RequestRecords, ObjectAndArrayFormsFollowOneRule) {
  struct Case {
    const char* name;
    Json value;
    bool decodes;
  };
  const Case cases[] = {
      {"object",
       {{"enterprise", "e"}, {"user", "u"}, {"project", "p"}, {"peerDeviceId", "d"}},
       true},
      {"optional null",
       {{"enterprise", "e"},
        {"user", "u"},
        {"project", "p"},
        {"peerDeviceId", "d"},
        {"expectedPublicKey", nullptr}},
       true},
      {"empty strings are given",
       {{"enterprise", ""}, {"user", ""}, {"project", ""}, {"peerDeviceId", ""}},
       true},
      {"array with null last", {"e", "u", "p", "d", nullptr}, true},
      {"array full", {"e", "u", "p", "d", "k"}, true},
      {"array one short", {"e", "u", "p", "d"}, false},
      {"array one long", {"e", "u", "p", "d", "k", "x"}, false},
      {"array wrong type", {"e", "u", "p", 4, nullptr}, false},
      {"required null",
       {{"enterprise", "e"}, {"user", "u"}, {"project", "p"}, {"peerDeviceId", nullptr}},
       false},
      {"missing required", {{"enterprise", "e"}, {"user", "u"}, {"project", "p"}}, false},
      {"unknown key",
       {{"enterprise", "e"},
        {"user", "u"},
        {"project", "p"},
        {"peerDeviceId", "d"},
        {"peerdeviceid", "d"}},
       false},
      {"number field",
       {{"enterprise", "e"}, {"user", "u"}, {"project", 1}, {"peerDeviceId", "d"}},
       false},
      {"null", nullptr, false},
      {"string", "e", false},
      {"boolean", true, false},
      {"number", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_get_peer_req(c.value);
    EXPECT_EQ(r.has_value(), c.decodes);
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_request");
    }
  }
  auto r = decode_get_peer_req(Json{"e", "u", "p", "d", "k"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->scope.project, "p");
  EXPECT_EQ(r->expected_public_key, "k");
  EXPECT_FALSE(decode_get_peer_req(Json{"e", "u", "p", "d", nullptr})->expected_public_key);
}

TEST(RequestRecords, CreatedIsAnExactUnsignedInteger) {
  Json req = {{"method", "POST"}, {"path", "/p"}, {"authorization", "a"}, {"bodyUtf8", ""}};
  EXPECT_FALSE(decode_sign_http_req(req)->created);
  req["created"] = nullptr;
  EXPECT_FALSE(decode_sign_http_req(req)->created);
  req["created"] = 1800000000;
  EXPECT_EQ(decode_sign_http_req(req)->created, 1800000000u);
  for (Json bad : {Json(-1), Json(1.5), Json("1"), Json(true)}) {
    req["created"] = bad;
    EXPECT_FALSE(decode_sign_http_req(req)) << bad.dump();
  }
}

TEST(RequestRecords, ArrayFormsKeepFieldOrder) {
  auto v = decode_verify_channel_auth_req(
      Json{"e", "u", "p", "l", "d", "cp", "cs", "or", "al", "answerer", "n", "sig"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->peer_device_id, "d");
  EXPECT_EQ(v->claimed_self_dtls_fingerprint, "cs");
  EXPECT_EQ(v->actual_local_dtls_fingerprint, "al");
  EXPECT_EQ(v->signature, "sig");
  auto s = decode_sign_channel_auth_req(
      Json{nullptr, nullptr, "l", "p", "r", "lf", "rf", "offerer", "n"});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enterprise);
  EXPECT_EQ(s->remote_dtls_fingerprint, "rf");
  auto t = decode_trust_peer_req(Json{"e", "u", "p", "d", "k", "pair", "123-456"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->pair_id, "pair");
  EXPECT_EQ(t->sas_code, "123-456");
}

TEST(RequestRecords, OptionalScopes) {
  EXPECT_FALSE(*parse_optional_scope(std::nullopt));
  EXPECT_FALSE(*parse_optional_scope(Json(nullptr)));
  EXPECT_FALSE(*parse_optional_scope(Json::object()));
  EXPECT_EQ((*parse_optional_scope(Json{"e", "u", "p"}))->user, "u");
  for (Json bad : {Json::array(), Json{{"enterprise", "e"}, {"user", "u"}}, Json{"*", "u", "p"},
                   Json{"e", " u", "p"}, Json("e")}) {
    EXPECT_EQ(parse_optional_scope(bad).error().code, "invalid_scope") << bad.dump();
  }
  const std::optional<std::string> e = "e", u = "u", p = "p", none;
  EXPECT_FALSE(*scope_from_parts(none, none, none));
  EXPECT_TRUE(*scope_from_parts(e, u, p));
  EXPECT_EQ(scope_from_parts(e, u, none).error().code, "invalid_scope");
  EXPECT_EQ(scope_from_parts(none, none, p).error().code, "invalid_scope");
  EXPECT_EQ(scope_from_parts(std::string("*"), u, p).error().code, "invalid_scope");
}

}  // namespace
}  // namespace quillmere::private_link::native
