#include "src/remote_desktop/session_state.hpp"

#include <gtest/gtest.h>

#include "src/remote_desktop/wire.hpp"

namespace quillmere::remote_desktop {
namespace {

TEST(RemoteState, StartsFullAndSharesTheCallersFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto state = RemoteState::create(flag);
  EXPECT_EQ(state->video_permits.available(), 16u);
  EXPECT_EQ(state->reliable_permits.available(), 256u);
  EXPECT_FALSE(state->peek_pointer());
  EXPECT_FALSE(state->pointer_open || state->business_open || state->video_ready || state->closed);
  flag->store(true);
  EXPECT_TRUE(state->authenticated->load());
  state->clear_pointer();
  state->set_pointer(0.25f, 0.75f);
  EXPECT_EQ(state->take_pointer(), std::make_pair(0.25f, 0.75f));
  EXPECT_FALSE(state->take_pointer());
  // A position put back after a failed write never replaces a newer one.
  state->set_pointer(0.5f, 0.5f);
  state->put_back_pointer(0.1f, 0.1f);
  EXPECT_EQ(state->take_pointer(), std::make_pair(0.5f, 0.5f));
  state->put_back_pointer(0.1f, 0.1f);
  EXPECT_EQ(state->take_pointer(), std::make_pair(0.1f, 0.1f));
}

TEST(IsRemoteFrame, LooksOnlyAtTopLevelStringsStartingWithRemote) {
  struct Case {
    const char* text;
    bool remote;
  };
  const Case cases[] = {
      {R"({"request_id":"remote."})", true},
      {R"({"operation":7,"event_type":"remote.paused"})", true},
      {R"({"type":"request","operation":"remote.input","params":{}})", true},
      {R"(["remote.start"])", false},
      {R"({"params":{"operation":"remote.start"}})", false},
      {R"({"operation":"remote"})", false},
      {R"({"operation":"chat.send","request_id":"r1"})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wire::is_remote_frame(c.text), c.remote);
  }
}

}  // namespace
}  // namespace quillmere::remote_desktop
