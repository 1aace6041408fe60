#include "src/fake/priv_auth.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "src/fake/errors.hpp"
#include "src/fake/switch.hpp"
#include "src/priv_auth/approval.hpp"

namespace quillmere::fake {
namespace {

constexpr std::uint64_t kDefaultClock = 1800000000;

// ECDSA signature with r = 1 and s = 1 in DER: a placeholder nobody verifies.
const base::Bytes kPlaceholderSignature = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};

struct PrivState {
  std::vector<std::string> calls;
  std::vector<base::Json> signatures;
  std::optional<std::uint64_t> clock;
  std::optional<std::string> biometry_error;
  std::uint8_t key = 0;  // 0: no key
};

struct Guarded {
  std::mutex mutex;
  PrivState state;  // guarded by mutex
};

Guarded& PRIV() {
  static auto* g = new Guarded();
  return *g;
}

base::Bytes point_of(std::uint8_t key) {
  base::Bytes point(65, key);
  point[0] = 0x04;
  return point;
}

base::Json status_of(const PrivState& s) {
  if (s.key == 0) {
    return *priv_auth::key_status(std::nullopt, "face_id");
  }
  const base::Bytes point = point_of(s.key);
  return *priv_auth::key_status(base::ByteView(point), "face_id");
}

base::Result<base::Json> set_clock(PrivState& s, const std::vector<base::Json>& args) {
  auto clock = args.empty() ? std::nullopt : base::exact_u64(args[0]);
  if (!clock) {
    return base::fail(errors::kInvalidClock);
  }
  s.clock = clock;
  return base::Json(nullptr);
}

base::Result<base::Json> set_biometry(PrivState& s, const std::vector<base::Json>& args) {
  const std::string outcome =
      !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
  if (outcome == "failed") {
    s.biometry_error = "biometry_failed";
  } else if (outcome == "cancelled") {
    s.biometry_error = "biometry_cancelled";
  } else if (outcome == "success") {
    s.biometry_error.reset();
  } else {
    return base::fail(errors::kInvalidBiometry);
  }
  return base::Json(nullptr);
}

}  // namespace

base::Json priv_key(std::optional<bool> force_rotate) {
  std::lock_guard lock(PRIV().mutex);
  PrivState& s = PRIV().state;
  s.calls.push_back(force_rotate ? "ensureKey" : "status");
  if (force_rotate && *force_rotate) {
    s.key = s.key == 255 ? 1 : static_cast<std::uint8_t>(s.key + 1);
  } else if (force_rotate && s.key == 0) {
    s.key = 1;
  }
  return status_of(s);
}

base::Result<base::Json> priv_sign(const base::Json& request) {
  std::lock_guard lock(PRIV().mutex);
  PrivState& s = PRIV().state;
  const std::uint64_t now = s.clock.value_or(kDefaultClock);
  auto challenge = priv_auth::Challenge::parse(request, now);
  if (!challenge) {
    return base::fail(challenge.error());
  }
  s.calls.push_back("signApproval");
  if (s.key == 0) {
    return base::fail(errors::kKeyMissing);
  }
  if (s.biometry_error) {
    return base::fail(base::Error{*s.biometry_error});
  }
  const base::Bytes point = point_of(s.key);
  auto result = challenge->signed_result(point, kPlaceholderSignature, now);
  if (!result) {
    return result;
  }
  const auto& a = challenge->approval();
  auto canon = priv_auth::canonical_command(a.argv, a.cwd, a.node_id);
  if (!canon) {
    return base::fail(canon.error());
  }
  base::Json logged = *result;
  logged["canonJson"] = *canon;
  s.signatures.push_back(std::move(logged));
  return result;
}

void PrivAuth::install() {
  ENABLED.store(true);
  std::lock_guard lock(PRIV().mutex);
  PRIV().state = PrivState{};
}

base::Result<base::Json> PrivAuth::call(std::string_view method,
                                        const std::vector<base::Json>& args) {
  std::lock_guard lock(PRIV().mutex);
  PrivState& s = PRIV().state;
  if (method == "now") {
    return set_clock(s, args);
  }
  if (method == "calls") {
    return base::Json(s.calls);
  }
  if (method == "hasKey") {
    if (args.empty() || !args[0].is_boolean()) {
      return base::fail(errors::kInvalidFlag);
    }
    s.key = args[0].get<bool>() ? 1 : 0;
    return base::Json(nullptr);
  }
  if (method == "biometry") {
    return set_biometry(s, args);
  }
  if (method == "signatures") {
    return base::Json(s.signatures);
  }
  return base::fail(errors::kUnknownFakeAction);
}

}  // namespace quillmere::fake
