#pragma once
// The viewer's fake for headless runs: plays the host's and the user's side against the active
// viewer, and reads back what the viewer sent into the loopback session.

#include "platform/framework/ui_set.hpp"

namespace quillmere::remote_desktop::viewer::fake_viewer {

class RemoteDesktopViewer final : public framework::FakeBackend {
 public:
  // Ends the active viewer ("user_disconnect", sending end) and clears the loopback record.
  void install() override;
  // "snapshot" and "useTransport" work without a viewer; every other action needs an active one
  // ("window_closed") and fails with "unknown fake action" when it has no meaning.
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;
};

}  // namespace quillmere::remote_desktop::viewer::fake_viewer
