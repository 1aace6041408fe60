// SshInstallNative in real mode where no process is started: argument errors, request
// refusals, and the calls that find no run.
#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"
#include "src/ssh_install/run.hpp"
#include "tests/src/ssh_install/event_log.hpp"

namespace quillmere::ssh_install {
namespace {

using framework::CallError;
using framework::Value;
using framework::testing::Harness;

const std::string kCommand =
    "/usr/local/bin/quillmere-enterprise-install https://a/i/" + std::string(32, 'T');
const std::string kMarker = "__QUILLMERE_SSH_READY_0123456789abcdef__";

CallError type_error(std::string text) {
  return {CallError::Kind::type_error, std::move(text)};
}
CallError error(std::string code) {
  return {CallError::Kind::error, std::move(code)};
}

class SshInstallClass : public ::testing::Test {
 protected:
  Harness h{{quillmere::native_module_entry()}};
};

TEST_F(SshInstallClass, FunctionTable) {
  EXPECT_EQ(
      h.import("quillmere-native", "SshInstallNative"),
      (std::vector<std::string>{"onEvent", "start", "submitPassword", "cancel", "cancelAll"}));
}

TEST_F(SshInstallClass, ArgumentErrors) {
  struct Case {
    const char* fn;
    std::vector<Value> args;
    std::string prefix;
  };
  const Case cases[] = {
      {"onEvent", {Value("x")}, "SshInstallNative.onEvent: `listener`: "},
      {"submitPassword", {Value(1), Value("pw")}, "SshInstallNative.submitPassword: `id`: "},
      {"submitPassword", {Value("a")}, "SshInstallNative.submitPassword: `password`: "},
      {"cancel", {Value(), Value("silent")}, "SshInstallNative.cancel: `id`: "},
      {"cancel", {Value("a"), Value(true)}, "SshInstallNative.cancel: `reason`: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto r = h.call("SshInstallNative", c.fn, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CallError::Kind::type_error);
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
  }
  auto listener = h.call("SshInstallNative", "onEvent", {Value("x")});
  EXPECT_EQ(listener.error(),
            type_error("SshInstallNative.onEvent: `listener`: expected a function"))
      << listener.error().message;
}

TEST_F(SshInstallClass, RefusedRequestsLeaveNoTrace) {
  testing::EventLog log(h);
  ASSERT_TRUE(log.registered());
  Value::Object bad{{"id", Value("r1")},
                    {"host", Value("-h")},
                    {"command", Value(kCommand)},
                    {"marker", Value(kMarker)}};
  Value::Object extra{{"id", Value("r1")},
                      {"host", Value("h")},
                      {"command", Value(kCommand)},
                      {"marker", Value(kMarker)},
                      {"password", Value("pw")}};
  for (const Value& request : {Value(bad), Value(extra), Value(), Value("r1"), Value(5)}) {
    EXPECT_EQ(h.call("SshInstallNative", "start", {request}).error(), error("invalid_request"));
  }
  EXPECT_EQ(run_count(), 0u);
  EXPECT_TRUE(log.of("r1").empty());
}

TEST_F(SshInstallClass, SubmitAndCancelWithoutRuns) {
  struct Case {
    const char* fn;
    std::vector<Value> args;
    tl::expected<Value, CallError> result;
  };
  const Case cases[] = {
      {"submitPassword", {Value("bad id"), Value("pw")}, tl::unexpected(error("invalid_input"))},
      {"submitPassword", {Value("r1"), Value("")}, tl::unexpected(error("invalid_input"))},
      {"submitPassword", {Value("r1"), Value("a\nb")}, tl::unexpected(error("invalid_input"))},
      {"submitPassword", {Value("r1"), Value("a\rb")}, tl::unexpected(error("invalid_input"))},
      {"submitPassword",
       {Value("r1"), Value(std::string("a\0b", 3))},
       tl::unexpected(error("invalid_input"))},
      {"submitPassword", {Value("r1"), Value("pw")}, tl::unexpected(error("not_waiting"))},
      {"cancel", {Value("r1"), Value("later")}, tl::unexpected(error("invalid_request"))},
      {"cancel", {Value("bad id"), Value("silent")}, tl::unexpected(error("invalid_request"))},
      {"cancel", {Value("r1"), Value("user_stop")}, Value(false)},
      {"cancel", {Value("r1"), Value("password_cancelled")}, Value(false)},
      {"cancel", {Value("r1"), Value("silent")}, Value(false)},
      {"cancelAll", {}, Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    EXPECT_EQ(h.call("SshInstallNative", c.fn, c.args), c.result);
  }
}

}  // namespace
}  // namespace quillmere::ssh_install
