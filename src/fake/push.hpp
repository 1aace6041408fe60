#pragma once
// The push fake: a scripted permission and registration, recorded calls, a badge counter, and
// scripted notification taps and token events on the push class's fan-out.

#include <string_view>

#include "platform/framework/ui_set.hpp"

namespace quillmere::fake {

// The class's hook: records `action` and answers it ("permission", "register", "clearBadge",
// "takePendingOpen"). Never fails.
base::Json push(std::string_view action);

class Push final : public framework::FakeBackend {
 public:
  void install() override;
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;
};

}  // namespace quillmere::fake
