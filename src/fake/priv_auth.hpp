#pragma once
// The privileged-approval fake: a fake device key numbered 1..255 (its public point is 0x04
// followed by 64 copies of the number), a scriptable clock and biometry outcome, and signing
// through the approval model.

#include <cstdint>
#include <optional>

#include "platform/framework/ui_set.hpp"

namespace quillmere::fake {

// The key status for `status`/`verifyFingerprint` (no flag) or `ensureKey` (the forceRotate
// flag, which creates a missing key or rotates the current one). Records the call.
base::Json priv_key(std::optional<bool> force_rotate);

// Signs an approval request with the fake key against the fake clock; records the call and
// logs the result when the request parses.
base::Result<base::Json> priv_sign(const base::Json& request);

class PrivAuth final : public framework::FakeBackend {
 public:
  void install() override;
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;
};

}  // namespace quillmere::fake
