#pragma once
// The privileged-command approval model: the request record, the canonical command text that
// gets hashed, the signed text, the description of an approval key and the signed result.
// Pure functions of their inputs; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace quillmere::priv_auth {

// First line of every signed approval text: names the product and the feature, with a version.
inline constexpr std::string_view kApprovalLabel = "quillmere-priv-v1";
static_assert(kApprovalLabel.size() == 17);

struct Approval {
  std::string request_id;
  std::string node_id;
  std::string run_as_user;
  std::vector<std::string> argv;
  std::string cwd;
  std::uint64_t expires_at = 0;
  std::optional<std::string> prompt_reason;
};

// 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-".
bool identifier(std::string_view text);

// The compact JSON {"argv":[...],"cwd":...,"node_id":...}; "invalid_request" when argv is
// empty, its first element is not an absolute path, any text holds NUL, cwd is not absolute or
// has a ".." segment, or the node id is no identifier.
[[nodiscard]] base::Result<std::string> canonical_command(const std::vector<std::string>& argv,
                                                          std::string_view cwd,
                                                          std::string_view node_id);

class Challenge {
 public:
  // Reads the request (object with exactly the approval keys, or the 7-element array) and
  // checks it against `now` (seconds since the epoch): "invalid_request", "request_expired".
  [[nodiscard]] static base::Result<Challenge> parse(const base::Json& request, std::uint64_t now);

  // The signed result for a key's public point and a DER signature: "request_expired",
  // "invalid_public_key".
  [[nodiscard]] base::Result<base::Json> signed_result(base::ByteView point,
                                                       base::ByteView signature_der,
                                                       std::uint64_t now) const;

  const Approval& approval() const { return approval_; }
  const std::string& argv_digest() const { return argv_digest_; }
  const std::string& signed_text() const { return signed_text_; }

 private:
  Approval approval_;
  std::string argv_digest_;  // lower-case hex SHA-256 of the canonical command
  std::string signed_text_;
};

// The key description; without a point only supported/secureEnclave/hasKey/biometryType.
// "invalid_public_key" unless the point is 65 bytes beginning with 0x04.
[[nodiscard]] base::Result<base::Json> key_status(std::optional<base::ByteView> point,
                                                  std::string_view biometry);

// What a device without an approval key answers.
base::Json unsupported();

// Compares `expected` (64 hex digits, either case; else "invalid_fingerprint") with the
// status's fingerprint in constant time.
[[nodiscard]] base::Result<base::Json> verify(const base::Json& status, std::string_view expected);

}  // namespace quillmere::priv_auth
