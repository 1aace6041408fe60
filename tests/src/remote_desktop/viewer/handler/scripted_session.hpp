#pragma once
// A RemoteSession that records what the viewer sends and can be told to fail.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/remote_desktop/types.hpp"

namespace quillmere::remote_desktop::viewer::testing {

class ScriptedSession final : public RemoteSession {
 public:
  base::Status send_video(EncodedFrame) override { return base::fail(base::Error{"viewer_only"}); }
  base::Status send_input(InputEvent event) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      inputs.push_back(event);
      log.push_back("input");
      hook = std::exchange(on_send, nullptr);
      if (input_error)
        return base::fail(base::Error{*input_error});
    }
    if (hook)
      hook();
    return {};
  }
  base::Status send_control(RemoteControl control) override {
    std::lock_guard lock(mutex);
    controls.push_back(control);
    log.push_back(debug_text(control));
    if (control_error)
      return base::fail(base::Error{*control_error});
    return {};
  }
  void close(std::string reason) override {
    std::lock_guard lock(mutex);
    closed_with.push_back(reason);
    log.push_back("close " + reason);
  }
  base::Status request_keyframe() override {
    std::lock_guard lock(mutex);
    ++keyframes;
    return base::fail(base::Error{"ignored"});
  }

  std::mutex mutex;
  std::vector<InputEvent> inputs;
  std::vector<RemoteControl> controls;
  std::vector<std::string> closed_with;
  std::vector<std::string> log;
  int keyframes = 0;
  std::optional<std::string> input_error;
  std::optional<std::string> control_error;
  std::function<void()> on_send;  // runs once, inside the next send_input
};

}  // namespace quillmere::remote_desktop::viewer::testing
