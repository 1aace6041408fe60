#pragma once
// The in-memory session a viewer sends into during headless runs, the process-wide record of
// what it received, and the hooks the viewer calls instead of a window while the fake switch
// is set. Any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::viewer::fake_viewer {

struct Log {
  std::vector<std::string> controls;  // debug_text of each control message sent
  std::uint64_t releases = 0;
  std::uint64_t inputs = 0;
  std::uint64_t frames = 0;
  std::uint64_t keyframes_requested = 0;
  std::uint64_t displays = 0;
  bool awaiting_keyframe = false;
  bool use_transport = false;
  bool closed = false;
};

struct LogCell {
  std::mutex mutex;  // held only for a few field updates (and the parse in `frame`)
  Log log;           // guarded by mutex
};

// Created on first use, never destroyed.
LogCell& LOG();

// Records everything in LOG; keeps no state of its own.
class Loopback final : public RemoteSession {
 public:
  base::Status send_video(EncodedFrame) override;
  base::Status send_input(InputEvent event) override;
  base::Status send_control(RemoteControl control) override;
  void close(std::string reason) override;
  base::Status request_keyframe() override;
};

// Prepares a loopback binding for the session (clears closed, awaits a keyframe). Does nothing
// more once "useTransport" was chosen. Fails with "invalid_viewer_binding" without the fake
// switch and "duplicate_session" when a binding is already pending for the id.
[[nodiscard]] base::Status register_session(const std::string& session_id,
                                            const std::string& device_id);

// Stands in for decoding: false when the viewer should ask for a keyframe.
bool frame(EncodedFrame frame);

// Stands in for showing the display list.
void displays(std::size_t count);

}  // namespace quillmere::remote_desktop::viewer::fake_viewer
