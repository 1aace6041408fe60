// Our HTTP message signatures and Ed25519 signatures, checked by independent JavaScript
// implementations (node/verify.mjs), and theirs checked by ours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/base/hex.hpp"
#include "platform/base/json.hpp"
#include "platform/base/uuid.hpp"
#include "src/private_link/crypto.hpp"
#include "src/private_link/http_signature.hpp"
#include "src/private_link/signing_key.hpp"
#include "tests/support/run_command.hpp"

namespace quillmere::private_link {
namespace {

base::Json run_node(const base::Json& request) {
  const std::filesystem::path input =
      std::filesystem::path(::testing::TempDir()) /
      ("node_signatures_request." + std::to_string(::getpid()) + ".json");
  std::ofstream(input, std::ios::binary | std::ios::trunc) << request.dump();
  const std::string command =
      "cd '" + std::string(QM_NODE_INTEROP_DIR) + "' && node verify.mjs < '" + input.string() + "'";
  const auto run = testing_support::run_command(command);
  if (!run.started) {
    ADD_FAILURE() << "cannot start node";
    return {};
  }
  EXPECT_EQ(run.status, 0) << run.output;
  auto answer = base::parse_json_strict(run.output);
  EXPECT_TRUE(answer) << run.output;
  return answer ? *answer : base::Json();
}

TEST(NodeInterop, IndependentImplementationsAgreeWithOurSignatures) {
  ASSERT_TRUE(std::filesystem::exists(std::string(QM_NODE_INTEROP_DIR) + "/node_modules"))
      << "run scripts/setup.sh first";
  auto key = Ed25519SigningKey::generate().value();
  const std::string key_id = base::generate_uuid_v4().value();
  const std::string public_key = encode_public_key_b64url(key.public_key_bytes());
  struct Case {
    const char* path;
    const char* authorization;
    const char* body;
  };
  const Case cases[] = {
      {"/api/private-link/v1/sessions", "Bearer abc.def", R"({"hello": "world"})"},
      {"/api/private-link/v1/devices/7/trust", "  Bearer tok  ", ""},
      {"/api/private-link/v1/x", "Bearer t", "{\"text\":\"gr\u00fc\u00df \u4f60\u597d\"}"},
  };
  base::Json request = {{"http", base::Json::array()},
                        {"verify", base::Json::array()},
                        {"sign", base::Json::array()}};
  for (const auto& c : cases) {
    auto h = sign_http_request(key, key_id, "post", c.path, c.authorization, c.body);
    ASSERT_TRUE(h);
    request["http"].push_back({{"public_key", public_key},
                               {"method", "POST"},
                               {"path", c.path},
                               {"authorization", c.authorization},
                               {"body", c.body},
                               {"content_digest", h->content_digest},
                               {"signature_input", h->signature_input},
                               {"signature", h->signature}});
  }
  // A tampered body must not verify: the check is not a rubber stamp.
  base::Json tampered = request["http"][0];
  tampered["body"] = R"({"hello": "World"})";
  request["http"].push_back(tampered);

  const std::string message = "quillmere interop message";
  request["verify"].push_back(
      {{"public_key_hex", base::hex_lower(key.public_key_bytes())},
       {"message_hex", base::hex_lower(base::as_bytes(message))},
       {"signature_hex", base::hex_lower(key.sign(base::as_bytes(message)))}});
  request["sign"].push_back({{"seed_hex", base::hex_lower(key.seed().view())},
                             {"message_hex", base::hex_lower(base::as_bytes(message))}});

  const base::Json answer = run_node(request);
  ASSERT_TRUE(answer.is_object());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(answer["http"][i], true) << request["http"][i].dump();
  }
  EXPECT_EQ(answer["http"][3], false) << "tampered body";
  EXPECT_EQ(answer["verify"][0], true);
  const auto& theirs = answer["sign"][0];
  EXPECT_EQ(theirs["public_key_hex"], base::hex_lower(key.public_key_bytes()));
  const auto signature = base::hex_decode(theirs["signature_hex"].get<std::string>()).value();
  EXPECT_TRUE(key.verifying_key().verify(base::as_bytes(message), signature));
}

}  // namespace
}  // namespace quillmere::private_link
