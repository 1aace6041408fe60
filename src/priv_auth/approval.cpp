#include "src/priv_auth/approval.hpp"

#include <array>
#include <cctype>

#include "platform/base/ascii.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/hex.hpp"
#include "src/priv_auth/errors.hpp"

namespace quillmere::priv_auth {
namespace {

// DER SubjectPublicKeyInfo prefix for an uncompressed P-256 point (id-ecPublicKey, prime256v1).
constexpr std::array<std::uint8_t, 26> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

const char* const kKeys[] = {"requestId", "nodeId",    "runAsUser",   "argv",
                             "cwd",       "expiresAt", "promptReason"};

bool charset_ok(std::string_view text, std::size_t max, bool allow_colon) {
  if (text.empty() || text.size() > max) {
    return false;
  }
  for (char c : text) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
                    c == '-' || (allow_colon && c == ':');
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Fields by position: the object form is mapped onto the array order first.
base::Result<std::vector<const base::Json*>> approval_fields(const base::Json& request) {
  std::vector<const base::Json*> fields(7, nullptr);
  if (request.is_array()) {
    if (request.size() != 7) {
      return base::fail(errors::kInvalidRequest, "positional form needs 7 values");
    }
    for (std::size_t i = 0; i < 7; ++i) {
      fields[i] = &request[i];
    }
    return fields;
  }
  if (!request.is_object()) {
    return base::fail(errors::kInvalidRequest, "not an object");
  }
  for (const auto& [key, value] : request.items()) {
    std::size_t i = 0;
    while (i < 7 && key != kKeys[i]) {
      ++i;
    }
    if (i == 7) {
      return base::fail(errors::kInvalidRequest, "unknown key " + key);
    }
    fields[i] = &value;
  }
  return fields;
}

base::Result<Approval> read_approval(const base::Json& request) {
  auto fields = approval_fields(request);
  if (!fields) {
    return base::fail(fields.error());
  }
  const auto& f = *fields;
  for (std::size_t i = 0; i < 6; ++i) {
    if (f[i] == nullptr) {
      return base::fail(errors::kInvalidRequest, std::string("missing ") + kKeys[i]);
    }
  }
  if (!f[0]->is_string() || !f[1]->is_string() || !f[2]->is_string() || !f[3]->is_array() ||
      !f[4]->is_string()) {
    return base::fail(errors::kInvalidRequest, "wrong type");
  }
  Approval a;
  a.request_id = f[0]->get<std::string>();
  a.node_id = f[1]->get<std::string>();
  a.run_as_user = f[2]->get<std::string>();
  for (const auto& item : *f[3]) {
    if (!item.is_string()) {
      return base::fail(errors::kInvalidRequest, "argv holds a non-string");
    }
    a.argv.push_back(item.get<std::string>());
  }
  a.cwd = f[4]->get<std::string>();
  auto expires = base::exact_u64(*f[5]);
  if (!expires) {
    return base::fail(errors::kInvalidRequest, "expiresAt is not an unsigned integer");
  }
  a.expires_at = *expires;
  if (f[6] != nullptr && !f[6]->is_null()) {
    if (!f[6]->is_string()) {
      return base::fail(errors::kInvalidRequest, "promptReason is not a string");
    }
    a.prompt_reason = f[6]->get<std::string>();
  }
  return a;
}

}  // namespace

bool identifier(std::string_view text) {
  return charset_ok(text, 64, false);
}

base::Result<std::string> canonical_command(const std::vector<std::string>& argv,
                                            std::string_view cwd, std::string_view node_id) {
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    return base::fail(errors::kInvalidRequest, "argv[0] must be an absolute path");
  }
  for (const auto& arg : argv) {
    if (has_nul(arg)) {
      return base::fail(errors::kInvalidRequest, "argv holds NUL");
    }
  }
  if (cwd.empty() || cwd.front() != '/' || has_nul(cwd)) {
    return base::fail(errors::kInvalidRequest, "cwd must be an absolute path");
  }
  std::size_t start = 0;
  while (start <= cwd.size()) {
    const std::size_t slash = std::min(cwd.find('/', start), cwd.size());
    if (cwd.substr(start, slash - start) == "..") {
      return base::fail(errors::kInvalidRequest, "cwd has a .. segment");
    }
    start = slash + 1;
  }
  if (!identifier(node_id)) {
    return base::fail(errors::kInvalidRequest, "node id");
  }
  base::OrderedJson command = base::OrderedJson::object();
  command["argv"] = argv;
  command["cwd"] = std::string(cwd);
  command["node_id"] = std::string(node_id);
  return base::dump_compact(command);
}

base::Result<Challenge> Challenge::parse(const base::Json& request, std::uint64_t now) {
  auto approval = read_approval(request);
  if (!approval) {
    return base::fail(approval.error());
  }
  auto command = canonical_command(approval->argv, approval->cwd, approval->node_id);
  if (!command) {
    return base::fail(command.error());
  }
  if (!charset_ok(approval->request_id, 128, true) || !identifier(approval->node_id) ||
      !identifier(approval->run_as_user) || approval->expires_at == 0) {
    return base::fail(errors::kInvalidRequest, "identifier or expiry");
  }
  Challenge c;
  c.argv_digest_ = base::hex_lower(base::sha256(base::as_bytes(*command)));
  const std::string expires = std::to_string(approval->expires_at);
  c.signed_text_ = std::string(kApprovalLabel) + "\n" + approval->request_id + "\n" +
                   approval->node_id + "\n" + approval->run_as_user + "\n" + c.argv_digest_ + "\n" +
                   expires;
  c.approval_ = std::move(*approval);
  if (now >= c.approval_.expires_at) {
    return base::fail(errors::kRequestExpired);
  }
  return c;
}

base::Result<base::Json> Challenge::signed_result(base::ByteView point,
                                                  base::ByteView signature_der,
                                                  std::uint64_t now) const {
  if (now >= approval_.expires_at) {
    return base::fail(errors::kRequestExpired);
  }
  auto status = key_status(point, "face_id");
  if (!status) {
    return base::fail(status.error());
  }
  return base::Json{
      {"keyId", (*status)["keyId"]},
      {"publicKeyX963B64", (*status)["publicKeyX963B64"]},
      {"fingerprintSha256", (*status)["fingerprintSha256"]},
      {"argvDigest", argv_digest_},
      {"challengeHex", base::hex_lower(base::sha256(base::as_bytes(signed_text_)))},
      {"signatureDerB64", base::base64_encode(signature_der)},
      {"signedAt", now},
  };
}

base::Result<base::Json> key_status(std::optional<base::ByteView> point,
                                    std::string_view biometry) {
  base::Json status = {{"supported", true},
                       {"secureEnclave", true},
                       {"hasKey", point.has_value()},
                       {"biometryType", std::string(biometry)}};
  if (!point) {
    return status;
  }
  if (point->size() != 65 || (*point)[0] != 0x04) {
    return base::fail(errors::kInvalidPublicKey);
  }
  const std::string fingerprint = base::hex_lower(base::sha256(*point));
  std::string display;
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    if (i > 0 && i % 4 == 0) {
      display += ' ';
    }
    display += static_cast<char>(std::toupper(static_cast<unsigned char>(fingerprint[i])));
  }
  base::Bytes spki(kSpkiPrefix.begin(), kSpkiPrefix.end());
  spki.insert(spki.end(), point->begin(), point->end());
  status["keyId"] = "pk_" + fingerprint.substr(0, 16);
  status["publicKeyX963B64"] = base::base64_encode(*point);
  status["publicKeySpkiB64"] = base::base64_encode(spki);
  status["fingerprintSha256"] = fingerprint;
  status["fingerprintDisplay"] = display;
  return status;
}

base::Json unsupported() {
  return {
      {"supported", false}, {"secureEnclave", false}, {"hasKey", false}, {"biometryType", "none"}};
}

base::Result<base::Json> verify(const base::Json& status, std::string_view expected) {
  if (expected.size() != 64) {
    return base::fail(errors::kInvalidFingerprint);
  }
  if (!base::is_hex(expected)) {
    return base::fail(errors::kInvalidFingerprint);
  }
  const std::string lowered = base::ascii_lower(expected);
  const auto local = status.find("fingerprintSha256");
  const bool has_key = local != status.end() && local->is_string();
  bool matched = false;
  if (has_key) {
    const std::string& text = local->get_ref<const std::string&>();
    matched = text.size() == 64 &&
              base::constant_time_equal(base::as_bytes(text), base::as_bytes(lowered));
  }
  base::Json result = {
      {"matched", matched}, {"hasKey", has_key}, {"expectedFingerprintSha256", lowered}};
  if (has_key) {
    const auto field = [&](const char* key) {
      auto it = status.find(key);
      return it == status.end() ? base::Json(nullptr) : *it;
    };
    result["keyId"] = field("keyId");
    result["localFingerprintSha256"] = *local;
    result["localFingerprintDisplay"] = field("fingerprintDisplay");
  }
  return result;
}

}  // namespace quillmere::priv_auth
