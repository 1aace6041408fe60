// The host class outside the fake: argument checks, error codes and the display listing.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "platform/mac/local_auth/local_auth.hpp"
#include "platform/mac/screen_capture/synthetic_screen.hpp"
#include "tests/src/remote_desktop/host/mod/host_set.hpp"

namespace quillmere::remote_desktop::host {
namespace {

using testing::host_set;

using framework::CallError;
using framework::Value;
using framework::testing::Harness;

constexpr const char* kClass = "RemoteDesktopHostNative";
constexpr const char* kPeer = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct HostClass : ::testing::Test {
  HostClass() : h({host_set()}) {}

  // The rejection's message, or "resolved".
  std::string outcome(const char* fn, std::vector<Value> args) {
    auto settled = h.call(kClass, fn, std::move(args));
    if (settled)
      return "resolved";
    return settled.error().message;
  }

  Harness h;
};

TEST_F(HostClass, AuthenticateChecksPeerAndCodeBeforeThePrompt) {
  // Without owner authentication on this machine, a pair that passes the checks reaches the
  // prompt and comes back "auth_unavailable".
  mac::local_auth::testing::set_context_class_absent(true);
  struct Case {
    const char* name;
    std::string peer, code, expected;
  };
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const Case cases[] = {
      {"hyphenated", kPeer, "123-456", "auth_unavailable"},
      {"upper-case digits", upper, "000-999", "auth_unavailable"},
      {"32 bare digits", "0f8fad5bd9cb469fa16570867728950e", "123-456", "auth_unavailable"},
      {"braced", std::string("{") + kPeer + "}", "123-456", "auth_unavailable"},
      {"URN prefix in upper case", std::string("URN:UUID:") + kPeer, "123-456", "auth_unavailable"},
      {"code without hyphen", kPeer, "123456", "invalid_pair"},
      {"hyphen after two digits", kPeer, "12-3456", "invalid_pair"},
      {"letter among digits", kPeer, "12a-456", "invalid_pair"},
      {"four digits after hyphen", kPeer, "123-4567", "invalid_pair"},
      {"leading space", kPeer, " 123-456", "invalid_pair"},
      {"peer not a uuid", "not-a-uuid", "bad", "invalid_pair"},
      {"braces without hyphens", "{0f8fad5bd9cb469fa16570867728950e}", "123-456", "invalid_pair"},
      {"urn with bare digits", "urn:uuid:0f8fad5bd9cb469fa16570867728950e", "123-456",
       "invalid_pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome("authenticate", {Value(c.peer), Value(c.code)}), c.expected);
  }
}

TEST_F(HostClass, PermissionRefusesUnknownKinds) {
  for (bool settings : {false, true}) {
    EXPECT_EQ(outcome("permission", {Value("camera"), Value(settings)}), "invalid_permission");
  }
}

TEST_F(HostClass, StatusListsPermissionsAndDisplays) {
  namespace sc = mac::screen_capture;
  auto screen = std::make_shared<sc::SyntheticScreen>();
  screen->add_display(sc::DisplayDescription{7, "synthetic", {0, 0, 320, 240}, 320, 240, true});
  sc::set_screen_source(screen);
  auto status = h.call(kClass, "status", {});
  ASSERT_TRUE(status) << status.error().message;
  auto json = status->to_json();
  EXPECT_TRUE(json["permissions"].contains("screenRecording"));
  EXPECT_TRUE(json["permissions"].contains("accessibility"));
  ASSERT_EQ(json["displays"].size(), 1u);
  EXPECT_EQ(json["displays"][0]["id"], 7);
  EXPECT_EQ(json["displays"][0]["primary"], true);
}

TEST_F(HostClass, SessionCallsWithoutAHostSession) {
  auto listener = h.recording_function();
  ASSERT_TRUE(h.call(kClass, "onEvent", {Value(listener)}));
  EXPECT_EQ(outcome("attach", {Value("no-such-session"), Value(0)}), "session_not_found");
  EXPECT_EQ(outcome("selectDisplay", {Value("no-such-session"), Value(1)}), "no_session");
  EXPECT_EQ(outcome("disconnect", {Value("no-such-session"), Value("bye")}), "resolved");
  // Nothing was attached, so nothing may end.
  EXPECT_FALSE(listener->wait_for(1, std::chrono::milliseconds(200)));
}

TEST_F(HostClass, ArgumentErrorsNameTheFirstBadArgument) {
  struct Case {
    const char* fn;
    std::vector<Value> args;
    std::string prefix;
  };
  const Case cases[] = {
      {"permission", {Value(1), Value("x")}, "RemoteDesktopHostNative.permission: `which`: "},
      {"permission",
       {Value("accessibility"), Value("yes")},
       "RemoteDesktopHostNative.permission: `settings`: "},
      {"authenticate", {Value(kPeer)}, "RemoteDesktopHostNative.authenticate: `code`: "},
      {"attach", {Value("t"), Value(-1)}, "RemoteDesktopHostNative.attach: `displayId`: "},
      {"selectDisplay",
       {Value(3), Value(1)},
       "RemoteDesktopHostNative.selectDisplay: `transportId`: "},
      {"disconnect", {Value("t")}, "RemoteDesktopHostNative.disconnect: `reason`: "},
      {"onEvent", {Value(1)}, "RemoteDesktopHostNative.onEvent: `listener`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto settled = h.call(kClass, c.fn, c.args);
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().kind, CallError::Kind::type_error);
    EXPECT_EQ(settled.error().message.rfind(c.prefix, 0), 0u) << settled.error().message;
  }
}

}  // namespace
}  // namespace quillmere::remote_desktop::host
