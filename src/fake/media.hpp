#pragma once
// The media fake: one in-memory player state in place of the native player and its
// now-playing session. The class's functions change it through `media`; the test harness plays
// the system's part through `Media::call` (the item ends or fails, progress, background and
// foreground moves, audio interruptions, lock-screen commands). State events go to
// `media::EVENTS`. Installing it does not set the fake switch.

#include <string_view>

#include "platform/framework/ui_set.hpp"

namespace quillmere::fake {

// The class's hook: records `action`, then applies one of the class's function names ("play",
// "activateSession", "seek", "setRate", "pause", "resume", "stop", "deactivateSession",
// "getState", "updateNowPlaying") to the fake player. Answers null, or a copy of the state for
// "getState" and "updateNowPlaying". Fails with "foreground_only" (starting or resuming in the
// background without background audio) or "unknown media action". Any thread.
[[nodiscard]] base::Result<base::Json> media(std::string_view action, const base::Json& args);

class Media final : public framework::FakeBackend {
 public:
  void install() override;
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;
};

}  // namespace quillmere::fake
