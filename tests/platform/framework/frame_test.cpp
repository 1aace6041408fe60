#include <gtest/gtest.h>

#include "platform/framework/engine.hpp"
#include "platform/framework/testing/harness.hpp"
#include "platform/runtime/oneshot.hpp"

namespace framework {
namespace {

using testing::Harness;

base::Result<Value> echo(CallHost&, std::string text, std::optional<std::uint32_t> count) {
  if (text == "fail") {
    return base::fail(base::Error{"invalid_request"});
  }
  return Value(text + ":" + (count ? std::to_string(*count) : "absent"));
}

AsyncBody async_echo(SystemServices services, base::Json value) {
  if (value == "fail") {
    co_return base::fail(base::Error{"secure_enclave_unavailable"});
  }
  if (value == "data_dir") {
    co_return Value(services.data_dir ? services.data_dir->string() : "none");
  }
  co_return Value::from_json(value);
}

// Waits for another thread's answer without blocking the engine thread.
AsyncBody wait_for_thread(SystemServices) {
  auto [tx, rx] = runtime::oneshot<int>();
  std::thread([tx = std::move(tx)]() mutable { std::move(tx).send(7); }).detach();
  auto v = co_await rx.recv();
  co_return Value(static_cast<double>(*v) + (is_engine_thread() ? 0.5 : 0));
}

AsyncBody nothing(SystemServices) {
  co_return Value("ignored");
}

UiSet test_set() {
  UiSet set("test-set");
  set.add_class(ClassEntry{"Probe",
                           {sync_function<std::string, std::optional<std::uint32_t>>(
                                "Probe", "echo", {"text", "count"}, echo),
                            async_function<base::Json>("Probe", "asyncEcho", {"value"}, async_echo),
                            async_function<>("Probe", "waitForThread", {}, wait_for_thread),
                            async_function<>("Probe", "nothing", {}, nothing, Yields::nothing)}});
  return set;
}

TEST(CallFrame, SynchronousCallsConvertArgumentsAndSettle) {
  Harness h({test_set()});
  struct Case {
    const char* name;
    std::vector<Value> args;
    Settled expected;
  };
  const Case cases[] = {
      {"absent optional", {Value("a")}, Value("a:absent")},
      {"null optional", {Value("a"), Value(Null{})}, Value("a:absent")},
      {"given optional", {Value("a"), Value(3)}, Value("a:3")},
      {"wrong kind",
       {Value(1)},
       tl::unexpected(
           CallError{CallError::Kind::type_error, "Probe.echo: `text`: expected a string"})},
      {"first failure wins",
       {Value(1), Value(-1)},
       tl::unexpected(
           CallError{CallError::Kind::type_error, "Probe.echo: `text`: expected a string"})},
      {"optional of wrong kind",
       {Value("a"), Value(1.5)},
       tl::unexpected(CallError{CallError::Kind::type_error,
                                "Probe.echo: `count`: expected an unsigned 32-bit integer"})},
      {"error code",
       {Value("fail")},
       tl::unexpected(CallError{CallError::Kind::error, "invalid_request"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.call("Probe", "echo", c.args), c.expected);
  }
}

TEST(CallFrame, AsynchronousCallsSettleLikePromises) {
  Harness h({test_set()});
  h.set_data_dir("/tmp/qm-data");
  EXPECT_EQ(h.call("Probe", "asyncEcho", {}), Value(Null{})) << "missing JSON argument is null";
  EXPECT_EQ(h.call("Probe", "asyncEcho", {Value("data_dir")}), Value("/tmp/qm-data"));
  EXPECT_EQ(
      h.call("Probe", "asyncEcho", {Value("fail")}),
      Settled(tl::unexpected(CallError{CallError::Kind::error, "secure_enclave_unavailable"})));
  EXPECT_EQ(h.call("Probe", "waitForThread", {}), Value(7.5)) << "resumed on the engine thread";
  EXPECT_EQ(h.call("Probe", "nothing", {}), Value())
      << "functions that yield nothing give undefined";
  h.set_data_dir(std::nullopt);
}

TEST(CallFrame, ContextTeardownRunsCleanupHooksOnce) {
  Harness h({test_set()});
  auto context = Context::create();
  int runs = 0;
  auto ended_early = context->add_cleanup([&] { runs += 10; });
  context->add_cleanup([&] { ++runs; });
  ended_early.end();
  context->end();
  context->end();
  EXPECT_EQ(runs, 1);
}

TEST(Registry, DuplicateNamesAcrossSetsStopTheStart) {
  UiSet a("a");
  a.add_class(ClassEntry{"Same", {}});
  UiSet b("b");
  b.add_class(ClassEntry{"Same", {}});
  auto merged = ClassRegistry::merge({a, b});
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().code, "duplicate_class");

  UiSet c("c");
  c.add_fake("c/x", nullptr);
  UiSet d("d");
  d.add_fake("c/x", nullptr);
  EXPECT_EQ(ClassRegistry::merge({c, d}).error().code, "duplicate_fake");
}

TEST(RegistryDeathTest, DuplicateClassWithinASetIsFatal) {
  UiSet set("s");
  set.add_class(ClassEntry{"Twice", {}});
  EXPECT_DEATH(set.add_class(ClassEntry{"Twice", {}}), "registered twice");
}

}  // namespace
}  // namespace framework
