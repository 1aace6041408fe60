// Our signatures and pairing codes checked by an independent implementation: the checker script
// (Python with Debian's python3-cryptography) rebuilds every signed text from the RFCs, verifies
// our Ed25519 signatures over it, recomputes Content-Digest and the SAS, and signs channel-auth
// texts that our verifier must accept.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/json.hpp"
#include "src/private_link/crypto.hpp"
#include "src/private_link/http_signature.hpp"
#include "tests/src/private_link/crypto_fixtures.hpp"
#include "tests/support/run_command.hpp"

namespace quillmere::private_link {
namespace {

using namespace fixtures;

const char* const kPython = "/usr/bin/python3";

// Runs the checker on `request`; returns its JSON answer or fails the test.
base::Json run_checker(const base::Json& request) {
  const std::filesystem::path dir = ::testing::TempDir();
  const std::filesystem::path input =
      dir / ("crypto_crosscheck_request." + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out << request.dump();
  }
  const std::string script =
      std::string(QM_TEST_DATA_DIR) + "/../src/private_link/crypto_crosscheck.py";
  const std::string command = std::string(kPython) + " '" + script + "' '" + input.string() + "'";
  const auto run = testing_support::run_command(command);
  if (!run.started) {
    ADD_FAILURE() << "cannot start " << command;
    return {};
  }
  EXPECT_EQ(run.status, 0) << "checker failed; output: " << run.output;
  auto answer = base::Json::parse(run.output, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << run.output;
  return answer;
}

struct Party {
  Ed25519SigningKey key;
  std::string device_id;
  std::string key_text;
  std::string seed_hex;
};

Party new_party() {
  auto key = Ed25519SigningKey::generate().value();
  Party p{std::move(key), generate_uuid_v4().value(), {}, {}};
  p.key_text = encode_public_key_b64url(p.key.public_key_bytes());
  p.seed_hex = base::hex_lower(p.key.seed().view());
  return p;
}

std::string random_fingerprint(bool lower_case) {
  std::string out = lower_case ? "SHA-256 " : "sha-256 ";
  const std::string id = generate_uuid_v4().value() + generate_uuid_v4().value();
  std::string hex;
  for (char c : id) {
    if (c != '-') {
      hex += lower_case ? c : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  for (std::size_t i = 0; i < 64; i += 2) {
    out += (i ? ":" : "") + hex.substr(i, 2);
  }
  return out;
}

TEST(CrossCheck, IndependentImplementationAgrees) {
  ASSERT_TRUE(std::filesystem::exists(kPython));
  std::vector<Party> parties;
  for (int i = 0; i < 4; ++i) {
    parties.push_back(new_party());
  }

  base::Json request = {{"http", base::Json::array()},
                        {"channel", base::Json::array()},
                        {"sign_channel", base::Json::array()},
                        {"sas", base::Json::array()}};

  // HTTP message signatures, with and without fixed created and nonce.
  const char* bodies[] = {"", R"({"hello": "world"})",
                          "{\"text\":\"gr\u00fc\u00df \u4f60\u597d\"}"};
  const char* methods[] = {"POST", "post", "Post"};
  const char* auths[] = {"Bearer abc", "  Bearer eyJhbGciOi.J9.x-y_z \t", "Bearer x"};
  for (std::size_t i = 0; i < parties.size() * 3; ++i) {
    const Party& p = parties[i % parties.size()];
    const std::string path =
        "/api/private-link/v1/" + std::string(i % 2 ? "sessions/" : "") + std::to_string(i);
    std::optional<std::uint64_t> created;
    if (i % 3 == 0) {
      created = 1700000000 + i;
    }
    auto h = sign_http_request(p.key, p.device_id, methods[i % 3], path, auths[i % 3],
                               bodies[i % 3], created);
    ASSERT_TRUE(h);
    request["http"].push_back({{"public_key", p.key_text},
                               {"method", methods[i % 3]},
                               {"path", path},
                               {"authorization", auths[i % 3]},
                               {"body", bodies[i % 3]},
                               {"content_digest", h->content_digest},
                               {"signature_input", h->signature_input},
                               {"signature", h->signature}});
  }

  // Channel-auth: ours signed, theirs verified; theirs signed, ours verified.
  struct Link {
    std::size_t signer, other;
    std::string link_id, nonce, role, signer_fp, other_fp;
  };
  std::vector<Link> links;
  for (std::size_t i = 0; i < parties.size(); ++i) {
    links.push_back({i, (i + 1) % parties.size(), generate_uuid_v4().value(),
                     generate_uuid_v4().value(), i % 2 ? "answerer" : "offerer",
                     random_fingerprint(i % 2 == 0), random_fingerprint(i % 2 == 1)});
  }
  std::vector<std::string> our_signatures;
  for (const Link& l : links) {
    const Party& s = parties[l.signer];
    const Party& o = parties[l.other];
    auto sig = sign_channel_auth(s.key, l.link_id, "Launch plan", s.device_id, o.device_id,
                                 l.signer_fp, l.other_fp, l.role, l.nonce);
    ASSERT_TRUE(sig);
    base::Json fields = {{"link_id", l.link_id},
                         {"project", "Launch plan"},
                         {"signer_device_id", s.device_id},
                         {"other_device_id", o.device_id},
                         {"signer_fingerprint", l.signer_fp},
                         {"other_fingerprint", l.other_fp},
                         {"role", l.role},
                         {"nonce", l.nonce}};
    base::Json check = fields;
    check["public_key"] = s.key_text;
    check["signature"] = *sig;
    request["channel"].push_back(check);
    fields["seed"] = s.seed_hex;
    request["sign_channel"].push_back(fields);
  }

  // SAS from both sides, and with equal device ids (ordered by key text).
  for (std::size_t i = 0; i < parties.size(); ++i) {
    const Party& a = parties[i];
    const Party& b = parties[(i + 1) % parties.size()];
    const std::string b_id = i == 0 ? a.device_id : b.device_id;
    request["sas"].push_back({{"enterprise", "acme"},
                              {"user", "user-" + std::to_string(i)},
                              {"project", "Launch plan \u2014 Q" + std::to_string(i)},
                              {"pair_id", "pair-" + std::to_string(i)},
                              {"local_device_id", a.device_id},
                              {"local_public_key", a.key_text},
                              {"peer_device_id", b_id},
                              {"peer_public_key", b.key_text}});
  }

  const base::Json answer = run_checker(request);
  ASSERT_TRUE(answer.is_object());

  for (std::size_t i = 0; i < request["http"].size(); ++i) {
    EXPECT_EQ(answer["http"][i], true) << request["http"][i].dump();
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(answer["channel"][i], true) << request["channel"][i].dump();
    // The other device verifies the checker's signature from its own point of view.
    const Link& l = links[i];
    const Party& s = parties[l.signer];
    const Party& o = parties[l.other];
    const std::string theirs = answer["sign_channel"][i].get<std::string>();
    auto ok = verify_channel_auth(s.key_text, l.link_id, "Launch plan", s.device_id, o.device_id,
                                  l.signer_fp, l.other_fp, l.signer_fp, l.other_fp, l.role, l.nonce,
                                  theirs);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().code);
  }
  for (std::size_t i = 0; i < request["sas"].size(); ++i) {
    const auto& c = request["sas"][i];
    auto sas = compute_sas(
        c["enterprise"].get<std::string>(), c["user"].get<std::string>(),
        c["project"].get<std::string>(), c["pair_id"].get<std::string>(),
        c["local_device_id"].get<std::string>(), c["local_public_key"].get<std::string>(),
        c["peer_device_id"].get<std::string>(), c["peer_public_key"].get<std::string>());
    ASSERT_TRUE(sas);
    EXPECT_EQ(answer["sas"][i], sas->code) << c.dump();
  }
}

}  // namespace
}  // namespace quillmere::private_link
