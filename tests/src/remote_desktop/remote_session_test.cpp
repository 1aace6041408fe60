#include "src/remote_desktop/remote_session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/private_link/webrtc/session_registry.hpp"

namespace quillmere::remote_desktop {
namespace {

using private_link::SessionCmd;
using private_link::SessionHandle;

class TestHandler : public RemoteSessionHandler {
 public:
  void on_video(EncodedFrame) override {}
  void on_keyframe_request() override {}
  void on_input(InputEvent) override {}
  void on_control(RemoteControl) override {}
  void on_displays(std::vector<DisplayInfo>) override {}
  void on_stats(std::uint32_t, std::uint32_t, bool) override {}
  void on_closed(std::string) override {}
};

// A session handle whose actor is this test: commands land in `rx`.
struct Fixture {
  explicit Fixture(std::optional<std::string> project = std::string("@remote-desktop")) {
    auto [tx, receiver] = runtime::unbounded<SessionCmd>();
    rx.emplace(std::move(receiver));
    authenticated = std::make_shared<std::atomic<bool>>(true);
    state = RemoteState::create(authenticated);
    state->business_open = true;
    state->pointer_open = true;
    state->video_ready = true;
    handle.emplace("s1", "fp", std::move(project), std::move(tx), state);
  }

  // The remote commands posted so far, in order.
  std::vector<RemoteCmd> drain() {
    std::vector<RemoteCmd> out;
    while (auto next = rx->try_recv()) {
      if (auto* remote = std::get_if<private_link::cmd::Remote>(&*next)) {
        out.push_back(std::move(remote->command));
      }
    }
    return out;
  }

  std::shared_ptr<RemoteSession> attach(RemoteRole role) {
    auto session = attach_session_handle(*handle, role, std::make_shared<TestHandler>());
    EXPECT_TRUE(session.has_value());
    EXPECT_EQ(drain().size(), 1u);  // the Attach itself
    return *session;
  }

  std::optional<runtime::Receiver<SessionCmd>> rx;
  std::shared_ptr<std::atomic<bool>> authenticated;
  std::shared_ptr<RemoteState> state;
  std::optional<SessionHandle> handle;
};

EncodedFrame frame() {
  return EncodedFrame{base::Bytes{0, 0, 0, 1, 0x65}, 1000, 0, 0, true};
}

TEST(RemoteSessionTest, AttachRefusesOtherProjectsAndClosedSessions) {
  Fixture other(std::string("@remote-desktop2"));
  auto refused =
      attach_session_handle(*other.handle, RemoteRole::Host, std::make_shared<TestHandler>());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_remote_desktop_scope");
  EXPECT_TRUE(other.drain().empty());

  Fixture gone;
  gone.rx.reset();
  auto closed =
      attach_session_handle(*gone.handle, RemoteRole::Host, std::make_shared<TestHandler>());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, "session_closed");

  auto missing = attach_session("no-such-session", RemoteRole::Host, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "session_not_found");
}

TEST(RemoteSessionTest, RolesAndGatesAreCheckedInOrder) {
  Fixture f;
  auto host = f.attach(RemoteRole::Host);
  auto viewer = f.attach(RemoteRole::Viewer);
  EXPECT_EQ(viewer->send_video(frame()).error().code, "invalid_remote_role");
  EXPECT_EQ(viewer->send_displays({}).error().code, "invalid_remote_role");
  EXPECT_EQ(host->send_input(PointerMove{0.5f, 0.5f}).error().code, "invalid_remote_role");
  EXPECT_EQ(host->request_keyframe().error().code, "invalid_remote_role");

  f.state->business_open = false;
  EXPECT_EQ(host->send_video(frame()).error().code, "video_not_ready");
  EXPECT_EQ(host->send_control(ListDisplays{}).error().code, "channel_not_open");
  f.state->business_open = true;
  f.state->video_ready = false;
  EXPECT_EQ(host->send_video(frame()).error().code, "video_not_ready");

  *f.authenticated = false;
  EXPECT_EQ(viewer->send_video(frame()).error().code, "not_authenticated");
  EXPECT_EQ(viewer->send_control(Resumed{}).error().code, "not_authenticated");
  f.state->closed = true;
  EXPECT_EQ(host->send_input(Text{"a"}).error().code, "session_closed");
  EXPECT_EQ(viewer->request_keyframe().error().code, "session_closed");
  EXPECT_TRUE(f.drain().empty());

  host->close("user_disconnect");  // close passes no gate
  auto next = f.rx->try_recv();
  ASSERT_TRUE(next);
  ASSERT_TRUE(std::holds_alternative<private_link::cmd::Close>(*next));
  EXPECT_EQ(std::get<private_link::cmd::Close>(*next).reason, "user_disconnect");
}

TEST(RemoteSessionTest, VideoPermitsBoundTheQueueAndComeBackWithTheCommand) {
  Fixture f;
  auto host = f.attach(RemoteRole::Host);
  for (std::size_t i = 0; i < RemoteState::kVideoPermits; ++i) {
    ASSERT_TRUE(host->send_video(frame())) << i;
  }
  EXPECT_EQ(host->send_video(frame()).error().code, "video_backpressure");
  auto posted = f.drain();
  ASSERT_EQ(posted.size(), RemoteState::kVideoPermits);
  EXPECT_EQ(std::get<Video>(posted[0]).frame, frame());
  posted.clear();  // the actor is done with them
  EXPECT_TRUE(host->send_video(frame()));
}

TEST(RemoteSessionTest, PointerMovesCoalesceIntoOneFlush) {
  Fixture f;
  auto viewer = f.attach(RemoteRole::Viewer);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (auto bad : {PointerMove{-0.01f, 0}, PointerMove{0, 1.01f}, PointerMove{nan, 0.5f}}) {
    EXPECT_EQ(viewer->send_input(bad).error().code, "invalid_pointer");
  }
  EXPECT_TRUE(viewer->send_input(PointerMove{0, 1}));
  EXPECT_TRUE(viewer->send_input(PointerMove{0.25f, 0.75f}));
  auto posted = f.drain();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<FlushPointer>(posted[0]));
  EXPECT_EQ(f.state->take_pointer(), std::make_pair(0.25f, 0.75f));

  f.state->pointer_open = false;
  EXPECT_EQ(viewer->send_input(PointerMove{0.5f, 0.5f}).error().code, "pointer_channel_not_open");
}

TEST(RemoteSessionTest, ReliableMessagesAreEncodedAndMarkDisplaySwitches) {
  Fixture f;
  auto viewer = f.attach(RemoteRole::Viewer);
  auto host = f.attach(RemoteRole::Host);
  ASSERT_TRUE(viewer->send_control(SelectDisplay{2}));
  ASSERT_TRUE(viewer->send_input(Key{30, true, 0}));
  ASSERT_TRUE(host->send_displays({DisplayInfo{1, "Main", 1920, 1080, 2, true}}));
  // A message the encoder refuses takes no permit with it.
  const auto before = f.state->reliable_permits.available();
  EXPECT_EQ(viewer->send_input(Scroll{std::nanf(""), 0, false}).error().code, "invalid_input");
  EXPECT_EQ(f.state->reliable_permits.available(), before);

  auto posted = f.drain();
  ASSERT_EQ(posted.size(), 3u);
  std::vector<wire::Message> decoded;
  for (std::size_t i = 0; i < posted.size(); ++i) {
    auto& reliable = std::get<Reliable>(posted[i]);
    EXPECT_EQ(reliable.display_switch, i == 0);
    EXPECT_GT(reliable.deadline, std::chrono::steady_clock::now());
    auto message = wire::Message::decode(base::as_text(reliable.bytes));
    ASSERT_TRUE(message) << i;
    decoded.push_back(*message);
  }
  EXPECT_EQ(decoded[0], (wire::Message{wire::Message::Control{SelectDisplay{2}}}));
  EXPECT_EQ(decoded[1], (wire::Message{wire::Message::Input{Key{30, true, 0}}}));
  EXPECT_EQ(std::get<wire::Message::Displays>(decoded[2].body).displays.at(0).name, "Main");
}

}  // namespace
}  // namespace quillmere::remote_desktop
