#include "src/ssh_install/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmere::ssh_install {
namespace {

using base::Json;

const std::string kPrefix = "/usr/local/bin/quillmere-enterprise-install https://";
const std::string kToken(32, 'T');
const std::string kCommand = kPrefix + "a/i/" + kToken;
const std::string kMarker = "__QUILLMERE_SSH_READY_0123456789abcdef__";

Json base_request() {
  return {{"id", "run-1"}, {"host", "example.test"}, {"command", kCommand}, {"marker", kMarker}};
}

Json with(const char* key, Json value) {
  Json j = base_request();
  j[key] = std::move(value);
  return j;
}

TEST(SshRequest, MemberRules) {
  struct Case {
    const char* name;
    Json request;
    bool ok;
  };
  const std::string long_authority(2048 - kPrefix.size() - 3 - 32 + 1, 'a');  // one byte over
  const Case cases[] = {
      {"minimal", base_request(), true},
      {"id of 64 bytes", with("id", std::string(64, 'a')), true},
      {"id of 65 bytes", with("id", std::string(65, 'a')), false},
      {"id with space", with("id", "a b"), false},
      {"empty id", with("id", ""), false},
      {"numeric id", with("id", 5), false},
      {"null id", with("id", nullptr), false},
      {"bracketed IPv6 host", with("host", "[::1]"), true},
      {"host starting with -", with("host", "-oProxyCommand=x"), false},
      {"host with @", with("host", "u@h"), false},
      {"host of 254 bytes", with("host", std::string(254, 'h')), false},
      {"user", with("user", "deploy.user_1"), true},
      {"user starting with -", with("user", "-x"), false},
      {"user null", with("user", nullptr), true},
      {"port 22", with("port", 22), true},
      {"port 65535", with("port", 65535), true},
      {"port 0", with("port", 0), false},
      {"port 65536", with("port", 65536), false},
      {"port negative", with("port", -1), false},
      {"port fractional", with("port", 22.5), false},
      {"port as string", with("port", "22"), false},
      {"port as bool", with("port", true), false},
      {"identity path", with("identity", "/home/u/.ssh/id_ed25519"), true},
      {"identity with key text", with("identity", "-----begin openssh private key-----"), false},
      {"identity mixed case key text", with("identity", "x PrIvAtE kEy"), false},
      {"identity starting with -", with("identity", "-i"), false},
      {"identity empty", with("identity", ""), false},
      {"identity with newline", with("identity", "a\nb"), false},
      {"identity with C1 control", with("identity", "a\xC2\x85"), false},
      {"identity 512 units", with("identity", std::string(512, 'k')), true},
      {"identity 513 units", with("identity", std::string(513, 'k')), false},
      // U+1F600 counts two UTF-16 units, so 256 of them are exactly the limit.
      {"identity 256 emoji",
       with("identity",
            [] {
              std::string s;
              for (int i = 0; i < 256; ++i)
                s += "\xF0\x9F\x98\x80";
              return s;
            }()),
       true},
      {"identity 256 emoji and a letter",
       with("identity",
            [] {
              std::string s = "k";
              for (int i = 0; i < 256; ++i)
                s += "\xF0\x9F\x98\x80";
              return s;
            }()),
       false},
      {"command 32-char token", with("command", kPrefix + "a/i/" + std::string(32, 'x')), true},
      {"command 128-char token", with("command", kPrefix + "a/i/" + std::string(128, 'x')), true},
      {"command 31-char token", with("command", kPrefix + "a/i/" + std::string(31, 'x')), false},
      {"command 129-char token", with("command", kPrefix + "a/i/" + std::string(129, 'x')), false},
      {"token with full stop", with("command", kPrefix + "a/i/" + kToken + "."), false},
      {"authority with port", with("command", kPrefix + "h.example:8443/i/" + kToken), true},
      {"authority with slash", with("command", kPrefix + "a/b/i/" + kToken), false},
      {"authority with at sign", with("command", kPrefix + "u@a/i/" + kToken), false},
      {"empty authority", with("command", kPrefix + "/i/" + kToken), false},
      {"no /i/", with("command", kPrefix + "a/" + kToken), false},
      {"command with shell syntax", with("command", kPrefix + "a/i/" + kToken + ";id"), false},
      {"other program", with("command", "/bin/sh https://a/i/" + kToken), false},
      {"command of 2049 bytes", with("command", kPrefix + long_authority + "/i/" + kToken), false},
      {"command of 2048 bytes",
       with("command", kPrefix + long_authority.substr(1) + "/i/" + kToken), true},
      {"marker upper-case hex", with("marker", "__QUILLMERE_SSH_READY_0123456789ABCDEF__"), false},
      {"marker 15 digits", with("marker", "__QUILLMERE_SSH_READY_0123456789abcde__"), false},
      {"marker 17 digits", with("marker", "__QUILLMERE_SSH_READY_0123456789abcdef0__"), false},
      {"marker without closing", with("marker", "__QUILLMERE_SSH_READY_0123456789abcdef_x"), false},
      {"timeout 999", with("timeoutMs", 999), false},
      {"timeout 1000", with("timeoutMs", 1000), true},
      {"timeout 300000", with("timeoutMs", 300000), true},
      {"timeout 300001", with("timeoutMs", 300001), false},
      {"unknown member", with("password", "x"), false},
      {"not an object", Json("run-1"), false},
      {"null request", Json(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_request(c.request);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().code, "invalid_request");
    }
  }
}

TEST(SshRequest, MissingRequiredMembersAreRefused) {
  for (const char* key : {"id", "host", "command", "marker"}) {
    SCOPED_TRACE(key);
    Json j = base_request();
    j.erase(key);
    EXPECT_FALSE(decode_request(j));
  }
}

TEST(SshRequest, DecodesValuesAndDefaults) {
  auto plain = decode_request(base_request());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->timeout_ms, 300000u);
  EXPECT_FALSE(plain->port);
  EXPECT_FALSE(plain->user);
  EXPECT_FALSE(plain->identity);

  Json full = base_request();
  full["user"] = "ops";
  full["port"] = 2222;
  full["identity"] = "~/.ssh/id";
  full["timeoutMs"] = 5000;
  auto r = decode_request(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "run-1");
  EXPECT_EQ(r->host, "example.test");
  EXPECT_EQ(*r->user, "ops");
  EXPECT_EQ(*r->port, 2222);
  EXPECT_EQ(*r->identity, "~/.ssh/id");
  EXPECT_EQ(r->command, kCommand);
  EXPECT_EQ(r->marker, kMarker);
  EXPECT_EQ(r->timeout_ms, 5000u);
}

TEST(SshRequest, ArrayForm) {
  Json array = {"run-2", "h", "ops", 22, nullptr, kCommand, kMarker, nullptr};
  auto r = decode_request(array);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "run-2");
  EXPECT_EQ(*r->port, 22);
  EXPECT_FALSE(r->identity);
  EXPECT_EQ(r->timeout_ms, 300000u);

  Json seven = array;
  seven.erase(seven.size() - 1);
  EXPECT_FALSE(decode_request(seven));
  Json nine = array;
  nine.push_back(nullptr);
  EXPECT_FALSE(decode_request(nine));
  Json missing_required = array;
  missing_required[5] = nullptr;
  EXPECT_FALSE(decode_request(missing_required));
}

TEST(SshRequest, CommandLine) {
  Json full = base_request();
  full["user"] = "ops";
  full["port"] = 2222;
  full["identity"] = "/k/id";
  auto r = decode_request(full);
  ASSERT_TRUE(r);
  EXPECT_THAT(
      ssh_command_line(*r),
      testing::ElementsAre("/usr/bin/ssh", "-o", "BatchMode=no", "-o", "ConnectTimeout=15", "-o",
                           "StrictHostKeyChecking=yes", "-o", "NumberOfPasswordPrompts=3", "-o",
                           "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o",
                           "IgnoreUnknown=UseKeychain", "-o", "UseKeychain=no", "-tt", "-p", "2222",
                           "-l", "ops", "-i", "/k/id", "-o", "IdentitiesOnly=yes", "--",
                           "example.test", "echo " + kMarker + "; " + kCommand));

  auto minimal = decode_request(base_request());
  std::vector<std::string> argv = ssh_command_line(*minimal, "/x/ssh");
  EXPECT_EQ(argv.front(), "/x/ssh");
  EXPECT_THAT(argv, testing::Not(testing::Contains("-p")));
  EXPECT_THAT(argv, testing::Not(testing::Contains("-l")));
  EXPECT_THAT(argv, testing::Not(testing::Contains("-i")));
  ASSERT_GE(argv.size(), 3u);
  EXPECT_EQ(argv[argv.size() - 3], "--");
}

TEST(SshRequest, ChildEnvironment) {
  const char* parent[] = {"PATH=/bin",     "SSH_ASKPASS=/usr/bin/askpass",
                          "DISPLAY=:0",    "SSH_ASKPASS_REQUIRE=force",
                          "DISPLAYX=kept", "HOME=/root",
                          nullptr};
  EXPECT_THAT(child_environment(parent),
              testing::ElementsAre("PATH=/bin", "DISPLAYX=kept", "HOME=/root",
                                   "SSH_ASKPASS_REQUIRE=never"));
}

}  // namespace
}  // namespace quillmere::ssh_install
