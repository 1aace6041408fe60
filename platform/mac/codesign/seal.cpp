#include "platform/mac/codesign/seal.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/atomic_replace.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/json.hpp"
#include "platform/base/owned_fd.hpp"
#include "platform/mac/codesign/errors.hpp"
#include "platform/mac/codesign/internal/tree.hpp"

namespace mac::codesign {
namespace {

constexpr int SEAL_VERSION = 1;
// Domain separation: an anchor signature over a team key can never pass for a seal signature.
constexpr std::string_view CERTIFICATE_CONTEXT = "quillmere code team certificate";

bool sodium_ready() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

base::Bytes certificate_message(std::string_view team_id, base::ByteView team_public_key) {
  base::Bytes message(CERTIFICATE_CONTEXT.begin(), CERTIFICATE_CONTEXT.end());
  message.push_back(0);
  message.insert(message.end(), team_id.begin(), team_id.end());
  message.push_back(0);
  message.insert(message.end(), team_public_key.begin(), team_public_key.end());
  return message;
}

base::Result<base::Bytes> sign(base::ByteView seed, base::ByteView message) {
  auto keys = key_pair_from_seed(seed);
  if (!keys) {
    return base::fail(keys.error());
  }
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> unused{};
  ::crypto_sign_seed_keypair(unused.data(), secret.data(), keys->seed.view().data());
  base::Bytes signature(SIGNATURE_BYTES);
  ::crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
  base::secure_wipe(secret.data(), secret.size());
  return signature;
}

bool verify(base::ByteView public_key, base::ByteView signature, base::ByteView message) {
  return sodium_ready() && public_key.size() == KEY_BYTES && signature.size() == SIGNATURE_BYTES &&
         ::crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

base::OrderedJson unsigned_json(const Seal& seal) {
  base::OrderedJson files = base::OrderedJson::array();
  for (const SealedFile& f : seal.files) {
    files.push_back({{"path", f.path},
                     {"kind", f.kind == FileKind::file ? "file" : "link"},
                     {"sha256", base::hex_lower(f.digest)}});
  }
  const SealRequest& id = seal.identity;
  return {{"version", SEAL_VERSION},
          {"bundleId", id.bundle_id},
          {"mainExecutable", id.main_executable},
          {"teamId", id.team_id},
          {"teamKey", base::hex_lower(id.team_public_key)},
          {"teamCertificate", base::hex_lower(id.team_certificate)},
          {"files", std::move(files)}};
}

// Relative, no empty, "." or ".." component, no control character.
bool normalised_path(std::string_view path) {
  if (path.empty() || path.size() > MAX_SEALED_PATH || path.front() == '/' || path.back() == '/') {
    return false;
  }
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return false;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

base::Error invalid(std::string detail) {
  return {errors::kSealInvalid, std::move(detail)};
}

base::Result<std::string> text_field(const base::OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return base::fail(invalid(std::string("missing or empty ") + key));
  }
  return it->get<std::string>();
}

base::Result<base::Bytes> hex_field(const base::OrderedJson& object, const char* key,
                                    std::size_t size) {
  auto text = text_field(object, key);
  if (!text) {
    return base::fail(text.error());
  }
  auto bytes = base::hex_decode(*text);
  if (!bytes || bytes->size() != size) {
    return base::fail(invalid(std::string("malformed ") + key));
  }
  return bytes;
}

base::Result<SealedFile> parse_file(const base::OrderedJson& entry) {
  if (!entry.is_object() || entry.size() != 3) {
    return base::fail(invalid("file entry is not {path, kind, sha256}"));
  }
  auto path = text_field(entry, "path");
  auto kind = text_field(entry, "kind");
  auto digest = hex_field(entry, "sha256", 32);
  if (!path || !kind || !digest) {
    return base::fail(!path ? path.error() : !kind ? kind.error() : digest.error());
  }
  if (!normalised_path(*path) || (*kind != "file" && *kind != "link")) {
    return base::fail(invalid("bad file entry " + *path));
  }
  SealedFile file{*path, *kind == "file" ? FileKind::file : FileKind::link, {}};
  std::copy(digest->begin(), digest->end(), file.digest.begin());
  return file;
}

base::Result<std::vector<SealedFile>> parse_files(const base::OrderedJson& object) {
  auto it = object.find("files");
  if (it == object.end() || !it->is_array() || it->size() > MAX_SEALED_FILES) {
    return base::fail(
        invalid("files must be a list of at most " + std::to_string(MAX_SEALED_FILES)));
  }
  std::vector<SealedFile> files;
  for (const auto& entry : *it) {
    auto file = parse_file(entry);
    if (!file) {
      return base::fail(file.error());
    }
    // Sorted and unique, so that one text has one meaning.
    if (!files.empty() && !(files.back().path < file->path)) {
      return base::fail(invalid("files not sorted or repeated at " + file->path));
    }
    files.push_back(std::move(*file));
  }
  return files;
}

base::Status write_seal_file(const std::string& bundle, const std::string& text) {
  const std::string dir = bundle + "/" + std::string(SEAL_DIRECTORY);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::fail(errors::kIoError, "mkdir " + dir + ": " + std::strerror(errno));
  }
  const std::string path = bundle + "/" + std::string(SEAL_PATH);
  base::OwnedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    return base::fail(errors::kIoError, "open " + dir + ": " + std::strerror(errno));
  }
  // Each writer gets a temporary of its own, so two sealing runs cannot mix their texts.
  const std::string name(SEAL_PATH.substr(SEAL_DIRECTORY.size() + 1));
  if (auto written = base::atomic_replace(dir_fd.get(), name, base::as_bytes(text), {.mode = 0644});
      !written) {
    return base::fail(errors::kIoError,
                      "write " + path + ": " + std::strerror(written.error().errnum));
  }
  return {};
}

}  // namespace

base::Result<KeyPair> generate_key_pair() {
  base::Bytes seed(KEY_BYTES);
  if (auto random = base::secure_random(seed); !random) {
    return base::fail(errors::kIoError, random.error().detail);
  }
  auto keys = key_pair_from_seed(seed);
  base::secure_wipe(seed);
  return keys;
}

base::Result<KeyPair> key_pair_from_seed(base::ByteView seed) {
  if (!sodium_ready()) {
    return base::fail(errors::kKeyInvalid, "libsodium did not initialise");
  }
  if (seed.size() != KEY_BYTES) {
    return base::fail(errors::kKeyInvalid, "a seed has 32 bytes");
  }
  base::Bytes public_key(KEY_BYTES);
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  ::crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data());
  base::secure_wipe(secret.data(), secret.size());
  return KeyPair{std::move(public_key), base::SecretBytes(base::Bytes(seed.begin(), seed.end()))};
}

base::Result<base::Bytes> certify_team(base::ByteView anchor_seed, std::string_view team_id,
                                       base::ByteView team_public_key) {
  if (team_public_key.size() != KEY_BYTES || team_id.empty()) {
    return base::fail(errors::kKeyInvalid, "a team needs an id and a 32-byte key");
  }
  return sign(anchor_seed, certificate_message(team_id, team_public_key));
}

std::string signed_text(const Seal& seal) {
  return base::dump_compact(unsigned_json(seal));
}

std::string serialize_seal(const Seal& seal) {
  base::OrderedJson json = unsigned_json(seal);
  json["signature"] = base::hex_lower(seal.signature);
  return json.dump(1, '\t') + "\n";
}

base::Result<Seal> parse_seal(std::string_view text) {
  if (text.size() > MAX_SEAL_BYTES) {
    return base::fail(errors::kSealTooLarge, std::to_string(text.size()) + " bytes");
  }
  auto json = base::parse_ordered_json_strict(text, {.max_depth = 8, .max_bytes = MAX_SEAL_BYTES});
  if (!json) {
    return base::fail(invalid(json.error().code + ": " + json.error().detail));
  }
  if (!json->is_object() || json->size() != 8) {
    return base::fail(invalid("a seal is an object of eight fields"));
  }
  auto version = base::exact_i64(json->value("version", base::OrderedJson()));
  if (version != SEAL_VERSION) {
    return base::fail(invalid("unknown version"));
  }
  Seal seal;
  auto bundle_id = text_field(*json, "bundleId");
  auto main_executable = text_field(*json, "mainExecutable");
  auto team_id = text_field(*json, "teamId");
  auto team_key = hex_field(*json, "teamKey", KEY_BYTES);
  auto certificate = hex_field(*json, "teamCertificate", SIGNATURE_BYTES);
  auto signature = hex_field(*json, "signature", SIGNATURE_BYTES);
  auto files = parse_files(*json);
  for (const base::Error* e :
       {bundle_id ? nullptr : &bundle_id.error(),
        main_executable ? nullptr : &main_executable.error(), team_id ? nullptr : &team_id.error(),
        team_key ? nullptr : &team_key.error(), certificate ? nullptr : &certificate.error(),
        signature ? nullptr : &signature.error(), files ? nullptr : &files.error()}) {
    if (e != nullptr) {
      return base::fail(*e);
    }
  }
  if (!normalised_path(*main_executable)) {
    return base::fail(invalid("bad main executable path"));
  }
  seal.identity = {std::move(*bundle_id), std::move(*main_executable), std::move(*team_id),
                   std::move(*team_key), std::move(*certificate)};
  seal.files = std::move(*files);
  seal.signature = std::move(*signature);
  return seal;
}

base::Result<Seal> seal_bundle(std::string_view bundle_dir, const SealRequest& request,
                               base::ByteView team_seed) {
  const std::string bundle(bundle_dir);
  auto files = internal::hash_tree(bundle + "/Contents", "_CodeSignature");
  if (!files) {
    return base::fail(files.error());
  }
  Seal seal{request, std::move(*files), {}};
  const bool has_main = std::any_of(seal.files.begin(), seal.files.end(), [&](const auto& f) {
    return f.path == request.main_executable && f.kind == FileKind::file;
  });
  if (!has_main) {
    return base::fail(errors::kFileMissing, "main executable " + request.main_executable);
  }
  auto signature = sign(team_seed, base::as_bytes(signed_text(seal)));
  if (!signature) {
    return base::fail(signature.error());
  }
  seal.signature = std::move(*signature);
  if (auto written = write_seal_file(bundle, serialize_seal(seal)); !written) {
    return base::fail(written.error());
  }
  return seal;
}

base::Result<Seal> verify_bundle(std::string_view bundle_dir, base::ByteView anchor_public_key) {
  const std::string bundle(bundle_dir);
  auto text = internal::read_small_file(bundle + "/" + std::string(SEAL_PATH), MAX_SEAL_BYTES);
  if (!text) {
    return base::fail(text.error());
  }
  auto seal = parse_seal(*text);
  if (!seal) {
    return seal;
  }
  const SealRequest& id = seal->identity;
  if (!verify(anchor_public_key, id.team_certificate,
              certificate_message(id.team_id, id.team_public_key))) {
    return base::fail(errors::kCertificateInvalid, "team " + id.team_id);
  }
  if (!verify(id.team_public_key, seal->signature, base::as_bytes(signed_text(*seal)))) {
    return base::fail(errors::kSignatureInvalid, bundle);
  }
  auto found = internal::hash_tree(bundle + "/Contents", "_CodeSignature");
  if (!found) {
    return base::fail(found.error());
  }
  // Both lists are sorted by path: walk them side by side.
  auto a = seal->files.begin();
  auto b = found->begin();
  while (a != seal->files.end() || b != found->end()) {
    if (b == found->end() || (a != seal->files.end() && a->path < b->path)) {
      return base::fail(errors::kFileMissing, a->path);
    }
    if (a == seal->files.end() || b->path < a->path) {
      return base::fail(errors::kFileUnsealed, b->path);
    }
    if (a->kind != b->kind || a->digest != b->digest) {
      return base::fail(errors::kFileModified, a->path);
    }
    ++a;
    ++b;
  }
  return seal;
}

}  // namespace mac::codesign
