#include "src/remote_desktop/host/input/input.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quillmere::remote_desktop::host::input {
namespace {

namespace cg = mac::cg_event;
using std::chrono::milliseconds;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override { cg::set_event_sink(sink_); }
  void TearDown() override { cg::set_event_sink(nullptr); }

  base::Status send(const InputEvent& event, milliseconds at = milliseconds(0)) {
    return inject(input_, bounds_, event, start_ + at);
  }
  std::vector<cg::Event> events() const { return sink_->events(); }

  std::shared_ptr<cg::RecordingSink> sink_ = std::make_shared<cg::RecordingSink>();
  Input input_;
  Bounds bounds_{0, 0, 1440, 900};
  Clock::time_point start_ = Clock::now();
};

TEST_F(InputTest, PointerPositionsMapOntoTheDisplay) {
  struct Case {
    const char* name;
    float x, y;
    Bounds bounds;
    cg::Point expected;
  } cases[] = {
      {"far corner is the last point", 1.0f, 1.0f, {0, 0, 1440, 900}, {1439, 899}},
      {"clamped", 1.5f, -0.2f, {0, 0, 1440, 900}, {1439, 0}},
      {"offset display", 0.5f, 0.0f, {100, 50, 201, 10}, {200, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    bounds_ = c.bounds;
    ASSERT_TRUE(send(PointerMove{c.x, c.y}));
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].type, cg::kMouseMoved);
    EXPECT_EQ(events()[0].location, c.expected);
    EXPECT_EQ(events()[0].user_data, kInjectedEventMarker);
  }
}

TEST_F(InputTest, BadEventsAreRejectedAndChangeNothing) {
  ASSERT_TRUE(send(PointerMove{0.5f, 0.5f}));
  sink_->clear();
  const auto before = input_.location;
  struct Case {
    const char* name;
    InputEvent event;
    Bounds bounds;
    const char* code;
  } cases[] = {
      {"nan x", PointerMove{NAN, 0.5f}, bounds_, "invalid_point"},
      {"infinite button y", Button{MouseButton::left, true, 0.1f, INFINITY}, bounds_,
       "invalid_point"},
      {"display too narrow", PointerMove{0.5f, 0.5f}, {0, 0, 0.5, 900}, "invalid_point"},
      {"nan scroll", Scroll{NAN, 1, false}, bounds_, "invalid_scroll"},
      {"key 128", Key{128, true, 0}, bounds_, "invalid_key"},
      {"text 4097 bytes", Text{std::string(4097, 'a')}, bounds_, "text_too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = inject(input_, c.bounds, c.event, start_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(input_.location, before);
  EXPECT_TRUE(input_.held_keys.empty());
  EXPECT_FALSE(input_.left.down);
}

TEST_F(InputTest, ClickCountsFollowTimeAndDistance) {
  auto click_at = [&](milliseconds at, float x) {
    EXPECT_TRUE(send(Button{MouseButton::left, true, x, 0.5f}, at));
    EXPECT_TRUE(send(Button{MouseButton::left, false, x, 0.5f}, at));
  };
  const float two_points = 2.0f / 1439.0f;
  click_at(milliseconds(0), 0.5f);
  click_at(milliseconds(300), 0.5f + two_points);
  click_at(milliseconds(900), 0.5f);  // 600 ms after the last press
  std::vector<std::int64_t> states;
  for (const auto& e : events()) {
    states.push_back(e.click_state);
  }
  EXPECT_EQ(states, (std::vector<std::int64_t>{1, 1, 2, 2, 1, 1}));
  EXPECT_EQ(events()[0].type, cg::kLeftMouseDown);
  EXPECT_EQ(events()[1].type, cg::kLeftMouseUp);
}

TEST_F(InputTest, ButtonBoundaryAndRepeatedDown) {
  Click click;
  click.press(start_, {0, 0});
  click.press(start_ + milliseconds(500), {4, 0});  // both limits inclusive
  EXPECT_EQ(click.count, 2);
  click.press(start_ + milliseconds(1001), {4, 0});  // 501 ms after the last
  EXPECT_EQ(click.count, 1);

  ASSERT_TRUE(send(Button{MouseButton::right, true, 0, 0}));
  ASSERT_TRUE(send(Button{MouseButton::right, true, 1, 1}));  // already down: posts nothing
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].type, cg::kRightMouseDown);
  EXPECT_EQ(events()[0].button, 1u);
  EXPECT_EQ(input_.location, (cg::Point{1439, 899}));
}

TEST_F(InputTest, MovesWhileHoldingAButtonAreDrags) {
  struct Case {
    MouseButton button;
    std::uint32_t type, number;
  } cases[] = {{MouseButton::left, cg::kLeftMouseDragged, 0},
               {MouseButton::right, cg::kRightMouseDragged, 1},
               {MouseButton::middle, cg::kOtherMouseDragged, 2}};
  for (const auto& c : cases) {
    sink_->clear();
    input_ = Input{};
    ASSERT_TRUE(send(Button{c.button, true, 0.1f, 0.1f}));
    ASSERT_TRUE(send(PointerMove{0.2f, 0.2f}));
    EXPECT_EQ(events().back().type, c.type);
    EXPECT_EQ(events().back().button, c.number);
  }
}

TEST_F(InputTest, FailedButtonPostKeepsTheButtonUp) {
  sink_->fail_next_posts(1);
  auto result = send(Button{MouseButton::left, true, 0.5f, 0.5f});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "event_unavailable");
  EXPECT_FALSE(input_.left.down);
  sink_->set_available(false);
  EXPECT_EQ(send(Key{1, true, 0}).error().code, "event_unavailable");
  EXPECT_TRUE(input_.held_keys.empty());
}

TEST_F(InputTest, KeysAndScroll) {
  ASSERT_TRUE(send(Key{127, true, kFlagCommand}));
  ASSERT_TRUE(send(Scroll{2.5f, -3.4f, true}));
  ASSERT_TRUE(send(Scroll{3e10f, 1, false}));
  const auto e = events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].type, cg::kKeyDown);
  EXPECT_EQ(e[0].keycode, 127);
  EXPECT_EQ(e[0].flags, kFlagCommand);
  EXPECT_EQ(e[1].unit, cg::ScrollUnit::pixel);
  EXPECT_EQ(e[1].wheel1, -3);
  EXPECT_EQ(e[1].wheel2, 3);  // half away from zero
  EXPECT_EQ(e[1].flags, kFlagCommand);
  EXPECT_EQ(e[2].unit, cg::ScrollUnit::line);
  EXPECT_EQ(e[2].wheel2, std::numeric_limits<std::int32_t>::max());
}

TEST_F(InputTest, ReleaseLetsGoOfEverythingHeld) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::vector<std::uint16_t> released;
  } cases[] = {
      {"held shift", {{56, true, kFlagShift}}, {56}},
      {"shift only in flags", {{0, true, kFlagShift}, {0, false, kFlagShift}}, {56}},
      {"right shift held", {{60, true, kFlagShift}}, {60}},
      {"function and command", {{1, true, kFlagFunction | kFlagCommand}}, {1, 55, 63}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input_ = Input{};
    for (const auto& k : c.keys) {
      ASSERT_TRUE(send(k));
    }
    sink_->clear();
    ASSERT_TRUE(send(ReleaseAll{}));
    std::vector<std::uint16_t> released;
    for (const auto& e : events()) {
      EXPECT_EQ(e.type, cg::kKeyUp);
      EXPECT_EQ(e.flags, 0u);
      EXPECT_EQ(e.user_data, kInjectedEventMarker);
      released.push_back(e.keycode);
    }
    EXPECT_EQ(released, c.released);
    EXPECT_TRUE(input_.held_keys.empty());
    EXPECT_EQ(input_.flags, 0u);
  }
}

TEST_F(InputTest, ReleasePostsButtonUpsWithTheirCount) {
  ASSERT_TRUE(send(Button{MouseButton::middle, true, 0.25f, 0.5f}));
  ASSERT_TRUE(send(Button{MouseButton::left, true, 0.25f, 0.5f}));
  sink_->clear();
  input_.release();
  const auto e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].type, cg::kLeftMouseUp);
  EXPECT_EQ(e[1].type, cg::kOtherMouseUp);
  EXPECT_EQ(e[1].click_state, 1);
  EXPECT_EQ(e[1].location, input_.location);
  EXPECT_FALSE(input_.middle.down);
  EXPECT_EQ(input_.middle.count, 0);
}

TEST_F(InputTest, TextIsTypedInChunks) {
  ASSERT_TRUE(send(Text{std::string(40, 'x')}));
  auto e = events();
  ASSERT_EQ(e.size(), 6u);
  const std::size_t sizes[] = {16, 16, 8};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e[2 * i].type, cg::kKeyDown);
    EXPECT_EQ(e[2 * i + 1].type, cg::kKeyUp);
    EXPECT_EQ(e[2 * i].keycode, 0);
    EXPECT_EQ(e[2 * i].unicode.size(), sizes[i]);
    EXPECT_EQ(e[2 * i + 1].unicode, e[2 * i].unicode);
  }
  sink_->clear();
  ASSERT_TRUE(send(Text{std::string(4096, 'y')}));
  EXPECT_EQ(events().size(), 2u * 256);
  sink_->clear();
  ASSERT_TRUE(send(Text{""}));
  EXPECT_TRUE(events().empty());
}

TEST_F(InputTest, ChunksNeverSplitASurrogatePair) {
  // 15 basic-plane units then U+1F600, which needs two units and moves whole.
  const auto chunks = text_chunks(std::string(15, 'a') + "\xF0\x9F\x98\x80" + "b");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::u16string(15, u'a'));
  EXPECT_EQ(chunks[1], (std::u16string{0xD83D, 0xDE00, u'b'}));
  EXPECT_EQ(text_chunks("\xFF"), std::vector<std::u16string>{u"\uFFFD"});
}

TEST_F(InputTest, FailedTextPostDropsTheRest) {
  sink_->fail_next_posts(1);
  EXPECT_FALSE(send(Text{std::string(40, 'x')}));
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace quillmere::remote_desktop::host::input
