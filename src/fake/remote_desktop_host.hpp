#pragma once
// The remote-desktop host's fake: no state; it answers `status` with "not determined"
// permissions and no displays.

#include "platform/framework/ui_set.hpp"

namespace quillmere::fake {

class RemoteDesktopHost final : public framework::FakeBackend {
 public:
  // {"permissions": {"screenRecording", "accessibility": "not_determined", "checkedAt": 0},
  //  "displays": []}. Never fails; any thread.
  static base::Json status();

  void install() override;
  // "status" answers `status()`; every other action fails with "unknown_method".
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;
};

}  // namespace quillmere::fake
