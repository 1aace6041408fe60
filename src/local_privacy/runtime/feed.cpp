#include "src/local_privacy/runtime/feed.hpp"

#include <sodium.h>

#include "platform/base/base64.hpp"
#include "platform/base/utf8.hpp"
#include "src/local_privacy/runtime/code_signing.hpp"
#include "src/local_privacy/runtime/config.hpp"
#include "src/local_privacy/runtime/download.hpp"
#include "src/local_privacy/runtime/errors.hpp"

namespace quillmere::local_privacy::runtime {
namespace {

tl::unexpected<base::Error> invalid(std::string detail) {
  return base::fail(errors::kComponentInvalid, std::move(detail));
}

const std::string* string_member(const base::Json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool lower_hex64(const std::string& text) {
  if (text.size() != 64) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<Item> read_item(const base::Json& feed) {
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(kPlatform)) {
    return std::nullopt;
  }
  const base::Json& entry = (*platforms)[kPlatform];
  const auto* url = string_member(entry, "url");
  const auto* sha = string_member(entry, "sha256");
  const auto* manifest = string_member(entry, "manifest_sha256");
  const auto* team = string_member(entry, "team_id");
  if (!url || !sha || !manifest || !team || !entry.contains("size")) {
    return std::nullopt;
  }
  auto size = base::exact_u64(entry["size"]);
  if (!size) {
    return std::nullopt;
  }
  return Item{*url, *sha, *size, *manifest, *team};
}

base::Status verify_signature(base::ByteView feed, std::string_view signature) {
  const auto* key_text =
      config().contains("updater") ? string_member(config()["updater"], "publicKey") : nullptr;
  auto key = key_text ? base::base64_decode(*key_text) : base::Result<base::Bytes>();
  if (!key_text || !key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return invalid("no usable feed public key");
  }
  auto sig = base::base64_decode(base::trim_unicode_white_space(signature));
  if (!sig || sig->size() != crypto_sign_BYTES) {
    return invalid("signature is not a base64 Ed25519 signature");
  }
  // libsodium's verify is strict: canonical S, and neither key nor R of small order.
  if (sodium_init() < 0 || crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    return invalid("feed public key is not a valid point");
  }
  base::Bytes message(kFeedSigningLabel.begin(), kFeedSigningLabel.end());
  message.insert(message.end(), feed.begin(), feed.end());
  if (crypto_sign_verify_detached(sig->data(), message.data(), message.size(), key->data()) != 0) {
    return invalid("feed signature does not verify");
  }
  return {};
}

base::Status check_rules(const base::Json& feed, const Item& item, std::string_view team) {
  const auto* app_id = string_member(config(), "id");
  const auto* feed_id = string_member(feed, "id");
  const auto* component = string_member(feed, "component");
  const std::string& version = feed["version"].get_ref<const std::string&>();
  if (!feed_id || *feed_id != *app_id || !component || *component != "local-privacy" ||
      !runtime::version(version) || item.size < 1 || item.size > kMaxArchiveBytes) {
    return invalid("feed does not name this application's component");
  }
  if (!apple::valid_team(team) || item.team_id != team) {
    return invalid("feed names another team");
  }
  if (!lower_hex64(item.sha256) || !lower_hex64(item.manifest_sha256)) {
    return invalid("digest is not lower-case hexadecimal");
  }
  if (item.url != "quillmere-local-privacy-" + version + "-" + item.sha256.substr(0, 8) + "-" +
                      kPlatform + ".tar.gz") {
    return invalid("archive name does not match");
  }
  return {};
}

}  // namespace

base::Result<Release> parse(base::ByteView feed_bytes, std::string_view signature,
                            std::string_view team) {
  if (auto ok = verify_signature(feed_bytes, signature); !ok) {
    return base::fail(ok.error());
  }
  return check_feed(feed_bytes, signature, team);
}

base::Result<Release> check_feed(base::ByteView feed_bytes, std::string_view signature,
                                 std::string_view team) {
  auto feed = base::parse_json_strict(base::as_text(feed_bytes),
                                      {.max_depth = 32, .max_bytes = kMaxFeedBytes});
  if (!feed || !feed->is_object()) {
    return invalid("feed is not a JSON object");
  }
  auto item = read_item(*feed);
  if (!string_member(config(), "id") || !string_member(*feed, "version") || !item) {
    return invalid("feed lacks id, version or platform entry");
  }
  if (auto ok = check_rules(*feed, *item, team); !ok) {
    return base::fail(ok.error());
  }
  const auto* app_version = string_member(config(), "version");
  const auto* min_version = string_member(*feed, "min_shell_version");
  auto app = app_version ? semver(*app_version) : base::Result<Semver>();
  auto min = min_version ? semver(*min_version) : base::Result<Semver>();
  if (!app_version || !min_version || !app || !min) {
    return invalid("application or minimum version is not numeric");
  }
  if (*app < *min) {
    return base::fail(errors::kShellUpdateRequired, "feed needs application " + *min_version);
  }
  Release release;
  release.application_id = *string_member(config(), "id");
  release.version = (*feed)["version"].get<std::string>();
  release.entry = *item;
  release.state = {{"version", release.version},
                   {"team_id", std::string(team)},
                   {"manifest_sha256", item->manifest_sha256},
                   {"signed", base::base64_encode(feed_bytes)},
                   {"signature", std::string(signature)}};
  return release;
}

base::Result<Release> latest(const Job& job) {
  auto feed_base = base();
  if (!feed_base) {
    return base::fail(feed_base.error());
  }
  const std::string feed_url = *feed_base + "/local-privacy-latest.json";
  base::Bytes feed;
  if (auto ok = download::fetch(feed_url, &feed, kMaxFeedBytes, job, std::nullopt); !ok) {
    return base::fail(ok.error());
  }
  base::Bytes signature;
  if (auto ok =
          download::fetch(feed_url + ".sig", &signature, kMaxSignatureBytes, job, std::nullopt);
      !ok) {
    return base::fail(ok.error());
  }
  if (!base::is_valid_utf8(base::as_text(signature))) {
    return invalid("signature is not UTF-8");
  }
  auto team = apple::team();
  if (!team) {
    return base::fail(team.error());
  }
  return parse(feed, base::as_text(signature), *team);
}

base::Result<base::Json> check(const std::filesystem::path& data_dir) {
  Job private_job;  // nothing can reach it to cancel it
  auto release = latest(private_job);
  if (!release) {
    return base::fail(release.error());
  }
  auto current = installed(data_dir);
  return base::Json{{"installedVersion", current ? base::Json(*current) : base::Json(nullptr)},
                    {"latestVersion", release->version},
                    {"updateAvailable", !current || *current != release->version},
                    {"size", release->entry.size},
                    {"sha256", release->entry.sha256}};
}

}  // namespace quillmere::local_privacy::runtime
