#include "src/events.hpp"

#include <gtest/gtest.h>

#include "platform/framework/testing/harness.hpp"
#include "src/on_event.hpp"

namespace quillmere {
namespace {

using framework::Value;
using framework::testing::Harness;

// A class of its own so each test owns a fresh fan-out.
struct Fixture {
  Fixture() : harness({make_set(events)}) {}

  static framework::UiSet make_set(Events& events) {
    framework::UiSet set("events-test");
    set.add_class({"Emitter", {on_event_function("Emitter", events)}});
    return set;
  }

  framework::FunctionRef listen(const std::shared_ptr<framework::Function>& listener) {
    auto stop = harness.call("Emitter", "onEvent", {Value(listener)});
    EXPECT_TRUE(stop && stop->is_function());
    return stop->as_function();
  }

  // Sends a value and then a marker, and waits until `listener` saw the marker, so everything
  // sent before it has been delivered or dropped.
  void settle(const std::shared_ptr<framework::testing::RecordingFunction>& listener,
              std::size_t expected_after_marker) {
    Events::try_send(events, "marker");
    ASSERT_TRUE(listener->wait_for(expected_after_marker));
  }

  Events events;
  Harness harness;
};

TEST(Events, WithoutListenersNothingIsQueued) {
  Events events;
  EXPECT_FALSE(Events::try_send(events, {{"event", "x"}}));
  EXPECT_EQ(events.listener_count(), 0u);
}

TEST(Events, EveryListenerReceivesEveryValueOnTheEngineThread) {
  Fixture f;
  auto a = f.harness.recording_function();
  auto b = f.harness.recording_function();
  f.listen(a);
  f.listen(b);
  EXPECT_TRUE(Events::try_send(f.events, {{"event", "one"}, {"n", 1}}));
  EXPECT_TRUE(Events::try_send(f.events, {{"event", "two"}}));
  ASSERT_TRUE(a->wait_for(2));
  ASSERT_TRUE(b->wait_for(2));
  EXPECT_EQ(a->json_values(), b->json_values());
  EXPECT_EQ(a->json_values()[0], (base::Json{{"event", "one"}, {"n", 1}}));
  EXPECT_FALSE(a->called_off_engine());
}

TEST(Events, StopHandleDetachesOnlyItsListenerAndIsIdempotent) {
  Fixture f;
  auto a = f.harness.recording_function();
  auto b = f.harness.recording_function();
  auto stop_a = f.listen(a);
  f.listen(b);
  stop_a->call({});
  stop_a->call({});
  EXPECT_TRUE(Events::try_send(f.events, "after"));
  ASSERT_TRUE(b->wait_for(1));
  f.settle(b, 2);
  EXPECT_TRUE(a->values().empty());
  EXPECT_EQ(f.events.listener_count(), 1u);
}

TEST(Events, DetachDropsValuesTheListenerHadNotTakenYet) {
  Fixture f;
  auto a = f.harness.recording_function();
  auto stop = f.listen(a);
  // Queue values and detach before the engine thread can run the listener task.
  f.harness.run_on_engine([&] {
    for (int i = 0; i < 10; ++i) {
      Events::try_send(f.events, i);
    }
    stop->call({});
  });
  EXPECT_FALSE(Events::try_send(f.events, "late"));
  f.harness.run_on_engine([] {});
  f.harness.run_on_engine([] {});
  EXPECT_TRUE(a->values().empty());
}

// Values queued together reach the listener in one engine turn; one that stops its own
// listener on the first value must not be called for the rest of that turn.
class StopsOnFirstCall final : public framework::Function {
 public:
  void call(std::vector<Value>) override {
    ++calls;
    if (stop) {
      stop->call({});
    }
  }
  framework::FunctionRef stop;
  int calls = 0;  // engine thread only
};

TEST(Events, AListenerStoppedDuringABatchGetsNoMoreOfIt) {
  Fixture f;
  auto self_stopping = std::make_shared<StopsOnFirstCall>();
  auto other = f.harness.recording_function();
  self_stopping->stop = f.listen(self_stopping);
  f.listen(other);
  f.harness.run_on_engine([&] {
    for (int i = 0; i < 10; ++i) {
      Events::try_send(f.events, i);
    }
  });
  ASSERT_TRUE(other->wait_for(10));
  f.settle(other, 11);
  int calls = 0;
  f.harness.run_on_engine([&] { calls = self_stopping->calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(f.events.listener_count(), 1u);
}

TEST(Events, ContextTeardownDetachesAndDeadListenersArePruned) {
  Fixture f;
  auto a = f.harness.recording_function();
  f.listen(a);
  EXPECT_EQ(f.events.listener_count(), 1u);
  f.harness.end_context();
  EXPECT_EQ(f.events.listener_count(), 0u) << "the cleanup hook detached the listener";
  EXPECT_FALSE(Events::try_send(f.events, "gone"));
}

TEST(Events, ValuesFromOneProducerArriveInOrder) {
  Fixture f;
  auto a = f.harness.recording_function();
  f.listen(a);
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      Events::try_send(f.events, i);
    }
  });
  producer.join();
  ASSERT_TRUE(a->wait_for(200));
  auto values = a->json_values();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(values[i], i);
  }
}

}  // namespace
}  // namespace quillmere
