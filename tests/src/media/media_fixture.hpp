#pragma once
// Shared pieces of the background media tests: a harness with a recording listener on the
// media events, and waits that keep the main queue running (the test thread is the main
// thread, where the playback session lives).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.hpp"
#include "platform/framework/testing/harness.hpp"
#include "src/registry.hpp"

namespace quillmere::media::testing {

using namespace std::chrono_literals;
using base::Json;
using framework::CallError;
using framework::Value;

inline CallError error(std::string code) {
  return {CallError::Kind::error, std::move(code)};
}

class MediaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    events_ = h.recording_function();
    ASSERT_TRUE(h.call("BackgroundMedia", "onEvent", {Value(events_)}));
  }

  framework::Settled call(const char* fn, std::vector<Value> args = {}) {
    return h.call("BackgroundMedia", fn, std::move(args));
  }
  framework::Settled call(const char* fn, const Json& arg) {
    return call(fn, std::vector<Value>{Value::from_json(arg)});
  }

  // Every event received so far.
  std::vector<Json> events() const { return events_->json_values(); }

  // Waits (running the main queue) for the first event after the ones already taken whose
  // "event" is `name` and that satisfies `also`; takes it and everything before it.
  std::optional<Json> next(const std::string& name,
                           const std::function<bool(const Json&)>& also = nullptr,
                           std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto all = events();
      for (std::size_t i = taken_; i < all.size(); ++i) {
        if (all[i].value("event", "") == name && (!also || also(all[i]))) {
          taken_ = i + 1;
          return all[i];
        }
      }
      h.pump_main_queue();
      events_->wait_for(all.size() + 1, 10ms);
    }
    return std::nullopt;
  }

  // Keeps the main queue running for `span` (to show that something does not happen), then
  // returns the events received after those already taken, and takes them.
  std::vector<Json> settle(std::chrono::milliseconds span) {
    bool done = false;
    dispatch::main_queue().after(span, [&done] { done = true; });
    while (!done) {
      h.pump_main_queue();
      events_->wait_for(events().size() + 1, 10ms);
    }
    events_->wait_for(events().size() + 1, 100ms);  // events still on their way
    const auto all = events();
    std::vector<Json> rest(all.begin() + static_cast<std::ptrdiff_t>(taken_), all.end());
    taken_ = all.size();
    return rest;
  }

  framework::testing::Harness h{{quillmere::native_module_entry()}};
  std::shared_ptr<framework::testing::RecordingFunction> events_;
  std::size_t taken_ = 0;
};

}  // namespace quillmere::media::testing
