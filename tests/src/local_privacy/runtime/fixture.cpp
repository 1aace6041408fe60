#include "tests/src/local_privacy/runtime/fixture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "src/local_privacy/runtime/code_signing.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/feed.hpp"
#include "tests/support/run_command.hpp"

namespace quillmere::local_privacy::runtime::testing {
namespace {

struct KeyPair {
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
};

KeyPair key_from_seed(std::uint8_t fill) {
  KeyPair k;
  std::uint8_t seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), fill);
  if (sodium_init() < 0) {
    std::abort();
  }
  crypto_sign_seed_keypair(k.pk, k.sk, seed);
  return k;
}

const KeyPair& feed_key() {
  static const KeyPair k = key_from_seed(0x11);
  return k;
}

const KeyPair& team_key() {
  static const KeyPair k = key_from_seed(0x22);
  return k;
}

}  // namespace

void use_test_settings() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv(kFeedKeyVariable, base::base64_encode(feed_key().pk).c_str(), 1);
    ::setenv(apple::kTeamVariable, kTeam, 1);
    std::string keys = std::string(kTeam) + "=" + base::base64_encode(team_key().pk);
    ::setenv(apple::kTeamKeysVariable, keys.c_str(), 1);
  });
}

std::string sign_feed(std::string_view feed) {
  std::string message(kFeedSigningLabel);
  message.append(feed);
  std::uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const std::uint8_t*>(message.data()),
                       message.size(), feed_key().sk);
  return base::base64_encode(sig);
}

std::string sealed(std::string_view content) {
  auto bytes = apple::seal(base::as_bytes(content), kTeam, team_key().sk);
  return std::string(bytes.begin(), bytes.end());
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-lpr-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string sha256_hex(std::string_view data) {
  return base::hex_lower(base::sha256(base::as_bytes(data)));
}

void write_tar_gz(const TarSpec& spec, const std::filesystem::path& out) {
  base::Json entries = base::Json::array();
  for (const auto& e : spec.entries) {
    base::Json j = {{"name", e.name},
                    {"type", e.type},
                    {"mode", e.mode},
                    {"data_hex", base::hex_lower(base::as_bytes(e.data))},
                    {"link", e.link}};
    if (!e.pax.is_null()) {
      j["pax"] = e.pax;
    }
    entries.push_back(std::move(j));
  }
  base::Json j = {{"format", spec.format}, {"entries", entries}, {"patches", base::Json::array()}};
  if (!spec.global.is_null()) {
    j["global"] = spec.global;
  }
  for (const auto& p : spec.patches) {
    j["patches"].push_back({{"entry", p.entry},
                            {"offset", p.offset},
                            {"hex", base::hex_lower(base::as_bytes(p.bytes))}});
  }
  const auto spec_path = out.string() + ".spec.json";
  write_file(spec_path, j.dump());
  auto result =
      testing_support::run_command("/usr/bin/python3 '" QM_LPR_SCRIPT_DIR "/make_archive.py' '" +
                                   spec_path + "' '" + out.string() + "' 2>&1");
  ASSERT_TRUE(result.succeeded()) << result.output;
  std::filesystem::remove(spec_path);
}

Component Component::make(const std::string& version) {
  Component c;
  c.version = version;
  c.files = {{"bin/local-privacy", sealed("helper program " + version)},
             {"bin/local-privacy-cli", "#!/bin/sh\necho cli\n"},
             {"bin/python3.12", sealed("python runtime")},
             {"lib/libpython3.12.dylib", sealed("python library")},
             {"pg/bin/postgres", sealed("database server")},
             {"share/readme.txt", "plain data\n"}};
  return c;
}

void Component::pack(const std::filesystem::path& scratch) {
  base::Json listed = base::Json::object();
  for (const auto& [path, content] : files) {
    listed[path] = sha256_hex(content);
  }
  manifest = base::Json{{"id", app_id},      {"version", version}, {"team_id", kTeam},
                        {"arch", kPlatform}, {"schema", "1.1"},    {"files", listed}}
                 .dump(2);
  TarSpec spec;
  spec.entries.push_back({.name = "manifest.json", .data = manifest});
  for (const auto& [path, content] : files) {
    bool exec = path.rfind("bin/", 0) == 0 || path.find("/bin/") != std::string::npos;
    spec.entries.push_back({.name = path, .mode = exec ? 0755u : 0644u, .data = content});
  }
  const auto out = scratch / ("component-" + version + ".tar.gz");
  write_tar_gz(spec, out);
  archive = read_file(out);
  sha256 = sha256_hex(archive);
  file_name = "quillmere-local-privacy-" + version + "-" + sha256.substr(0, 8) + "-" + kPlatform +
              ".tar.gz";
}

base::Json Component::feed_json(const std::string& min_shell) const {
  return base::Json{{"id", app_id},
                    {"component", "local-privacy"},
                    {"version", version},
                    {"min_shell_version", min_shell},
                    {"platforms",
                     {{kPlatform,
                       {{"url", file_name},
                        {"sha256", sha256},
                        {"size", archive.size()},
                        {"manifest_sha256", sha256_hex(manifest)},
                        {"team_id", kTeam}}}}}};
}

}  // namespace quillmere::local_privacy::runtime::testing
