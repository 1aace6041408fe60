// The host class attached to a real remote-desktop session: one live host at a time, the
// session marked authenticated, and a disconnect that ends it once with the caller's reason.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/private_link/native/private_link_native.hpp"
#include "src/private_link/webrtc/session_registry.hpp"
#include "tests/src/remote_desktop/host/mod/host_set.hpp"

namespace quillmere::remote_desktop::host {
namespace {

using framework::Value;
using framework::testing::Harness;

constexpr const char* kClass = "RemoteDesktopHostNative";

framework::UiSet link_and_host_set() {
  auto set = testing::host_set();
  set.add_class(private_link::private_link_class());
  return set;
}

struct HostAttach : ::testing::Test {
  HostAttach() : h({link_and_host_set()}) {
    EXPECT_TRUE(h.call(kClass, "onEvent", {Value(host_events)}));
    EXPECT_TRUE(h.call("PrivateLinkNative", "onEvent", {Value(link_events)}));
    for (const char* id : {"s1", "s2"}) {
      auto made = h.call("PrivateLinkNative", "createSession",
                         {Value::from_json({{"sessionId", id}, {"project", "@remote-desktop"}})});
      EXPECT_TRUE(made) << (made ? "" : made.error().message);
    }
  }
  // Actors must be gone before the process's statics are.
  ~HostAttach() override {
    private_link::SESSIONS.close_all();
    for (;;) {
      auto values = link_events->json_values();
      int closed = 0;
      for (const auto& e : values)
        closed += e["event"] == "closed" ? 1 : 0;
      if (closed >= 2)
        break;
      if (!link_events->wait_for(values.size() + 1, std::chrono::seconds(15))) {
        ADD_FAILURE() << "sessions did not close";
        break;
      }
    }
  }

  std::string outcome(const char* fn, std::vector<Value> args) {
    auto settled = h.call(kClass, fn, std::move(args));
    return settled ? "resolved" : settled.error().message;
  }

  Harness h;
  std::shared_ptr<framework::testing::RecordingFunction> host_events = h.recording_function();
  std::shared_ptr<framework::testing::RecordingFunction> link_events = h.recording_function();
};

TEST_F(HostAttach, OneLiveHostAndDisconnectEndsItOnce) {
  EXPECT_EQ(outcome("attach", {Value("s1"), Value(0)}), "resolved");
  EXPECT_TRUE(private_link::SESSIONS.get("s1")->authenticated().load());
  EXPECT_EQ(outcome("attach", {Value("s1"), Value(0)}), "host_busy");
  EXPECT_EQ(outcome("attach", {Value("s2"), Value(3)}), "host_busy");
  EXPECT_EQ(outcome("selectDisplay", {Value("s2"), Value(1)}), "no_session");
  // The display is checked before anything else, and this machine shows none.
  EXPECT_EQ(outcome("selectDisplay", {Value("s1"), Value(1)}), "display_not_found");

  EXPECT_EQ(outcome("disconnect", {Value("s1"), Value("owner_left")}), "resolved");
  ASSERT_TRUE(host_events->wait_for(1));
  EXPECT_EQ(host_events->json_values()[0],
            (base::Json{{"event", "end"}, {"transportId", "s1"}, {"reason", "owner_left"}}));
  EXPECT_EQ(outcome("disconnect", {Value("s1"), Value("again")}), "resolved");

  // The slot is free again: another session may take it.
  EXPECT_EQ(outcome("attach", {Value("s2"), Value(0)}), "resolved");
  EXPECT_EQ(outcome("disconnect", {Value("s2"), Value("done")}), "resolved");
  ASSERT_TRUE(host_events->wait_for(2));
  EXPECT_EQ(host_events->json_values().size(), 2u) << "the second disconnect of s1 sent nothing";
}

}  // namespace
}  // namespace quillmere::remote_desktop::host
