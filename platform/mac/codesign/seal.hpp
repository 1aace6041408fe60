#pragma once
// The bundle seal: the stand-in for code signatures.
//
// A bundle is a directory "<name>.app" whose "Contents" folder holds everything sealed. The seal
// file SEAL_PATH lists every regular file and symbolic link below "Contents" (paths relative to
// "Contents", symbolic links by their target text, never followed) with its SHA-256, names the
// bundle id and its main executable, and is signed with Ed25519 by a team key. The team key is
// certified by an anchor key: the anchor's signature over the team id and the team key. Whoever
// checks a bundle supplies the anchor public key, normally a build setting.
//
// All functions are plain blocking calls; any thread may call them.
//
//   auto team = generate_key_pair();
//   auto cert = certify_team(anchor_seed, "AB12CD34EF", team->public_key);
//   auto sealed = seal_bundle("/x/Demo.app", {"cn.example.demo", "MacOS/demo", "AB12CD34EF",
//                                             team->public_key, *cert}, team->seed.view());
//   auto identity = verify_bundle("/x/Demo.app", anchor_public_key);

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/error.hpp"

namespace mac::codesign {

// The seal file, relative to the bundle directory.
inline constexpr std::string_view SEAL_DIRECTORY = "Contents/_CodeSignature";
inline constexpr std::string_view SEAL_PATH = "Contents/_CodeSignature/seal.json";
inline constexpr std::size_t MAX_SEAL_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_SEALED_FILES = 100000;
inline constexpr std::size_t MAX_SEALED_PATH = 1024;
inline constexpr std::size_t KEY_BYTES = 32;
inline constexpr std::size_t SIGNATURE_BYTES = 64;

enum class FileKind { file, link };

struct SealedFile {
  std::string path;  // relative to "Contents", components joined by "/"
  FileKind kind = FileKind::file;
  base::Sha256Digest digest{};  // of the content, or of the link's target text
  friend bool operator==(const SealedFile&, const SealedFile&) = default;
};

// What a seal states about its bundle, signature aside.
struct SealRequest {
  std::string bundle_id;
  std::string main_executable;  // relative to "Contents", e.g. "MacOS/demo"
  std::string team_id;
  base::Bytes team_public_key;   // KEY_BYTES
  base::Bytes team_certificate;  // SIGNATURE_BYTES, from certify_team
};

struct Seal {
  SealRequest identity;
  std::vector<SealedFile> files;  // sorted by path, no repeats
  base::Bytes signature;          // SIGNATURE_BYTES, by the team key over signed_text()
};

struct KeyPair {
  base::Bytes public_key;  // KEY_BYTES
  base::SecretBytes seed;  // KEY_BYTES; the private key is derived from it
};

// A new Ed25519 key pair from the system's random source ("io_error" if that fails).
[[nodiscard]] base::Result<KeyPair> generate_key_pair();
// The key pair of a KEY_BYTES seed ("key_invalid" otherwise).
[[nodiscard]] base::Result<KeyPair> key_pair_from_seed(base::ByteView seed);

// The anchor's signature certifying `team_public_key` for `team_id` ("key_invalid").
[[nodiscard]] base::Result<base::Bytes> certify_team(base::ByteView anchor_seed,
                                                     std::string_view team_id,
                                                     base::ByteView team_public_key);

// The seal file's text, and the part of it the signature covers (every field but the signature).
std::string serialize_seal(const Seal& seal);
std::string signed_text(const Seal& seal);

// Reads a seal file's text: at most MAX_SEAL_BYTES ("seal_too_large"), a JSON object with every
// field present and well formed, paths relative, normalised, unique and sorted, at most
// MAX_SEALED_FILES of them ("seal_invalid"). Checks no signature.
[[nodiscard]] base::Result<Seal> parse_seal(std::string_view text);

// Hashes every file below "<bundle_dir>/Contents" (the seal directory excluded) and writes the
// seal signed with `team_seed`. The main executable must be one of the files. Fails with
// "file_unsealed" for a file type other than regular file, directory or symbolic link,
// "key_invalid", "io_error".
[[nodiscard]] base::Result<Seal> seal_bundle(std::string_view bundle_dir,
                                             const SealRequest& request, base::ByteView team_seed);

// Checks a bundle on disk, the equivalent of a strict validation: the seal file's form, the
// team certificate against `anchor_public_key`, the signature, then every file (none missing,
// none changed, none added). Returns the seal. Fails with any code of errors.hpp but
// "requirement_*" and "not_in_bundle".
[[nodiscard]] base::Result<Seal> verify_bundle(std::string_view bundle_dir,
                                               base::ByteView anchor_public_key);

}  // namespace mac::codesign
