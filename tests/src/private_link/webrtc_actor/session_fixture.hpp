#pragma once
// Two real sessions in one process, driven through PrivateLinkNative as JavaScript drives
// them, with every session event recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "src/private_link/webrtc/session_registry.hpp"
#include "tests/src/private_link/native/class_calls.hpp"

namespace quillmere::private_link::testing {

using Json = base::Json;

struct Sessions : ClassCalls {
  Sessions() : events(h.recording_function()) {
    EXPECT_TRUE(call("onEvent", {framework::Value(events)}));
  }
  // Every session started here has ended before the process may exit: an actor still running
  // then would meet destroyed statics.
  ~Sessions() override {
    SESSIONS.close_all();
    for (const auto& id : created) {
      auto starts = std::count(created.begin(), created.end(), id);
      EXPECT_TRUE(wait_event([&](Json e) {
        return e["sessionId"] == id && e["event"] == "closed" &&
               static_cast<long>(events_of(id, "closed").size()) >= starts;
      })) << id;
    }
  }

  Json create(const Json& options) {
    Json session = ok("createSession", {v(options)});
    if (session.is_object()) {
      created.push_back(options["sessionId"]);
    }
    return session;
  }

  // The first recorded event (from the start of the test) that satisfies `match`.
  std::optional<Json> wait_event(const std::function<bool(const Json&)>& match,
                                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto values = events->json_values();
      for (const auto& value : values) {
        if (match(value)) {
          return value;
        }
      }
      if (std::chrono::steady_clock::now() >= end) {
        return std::nullopt;
      }
      events->wait_for(values.size() + 1, std::chrono::milliseconds(100));
    }
  }
  // For state with no event of its own: checked again whenever an event arrives, and at least
  // every 20 ms, until `limit`.
  bool eventually(const std::function<bool()>& holds,
                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      events->wait_for(events->json_values().size() + 1, std::chrono::milliseconds(20));
    }
    return true;
  }
  std::optional<Json> wait_event(const std::string& session, const std::string& name) {
    return wait_event([&](Json e) { return e["sessionId"] == session && e["event"] == name; });
  }
  std::vector<Json> events_of(const std::string& session, const std::string& name) {
    std::vector<Json> out;
    for (auto e : events->json_values()) {
      if (e["sessionId"] == session && e["event"] == name) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Offer from `offerer`, answer from `answerer`, and both business channels open.
  void connect(const std::string& offerer, const std::string& answerer) {
    Json offer = ok("createOffer", {v(offerer)});
    Json answer = ok("acceptOffer", {v(answerer), v(offer["sdp"])});
    Json accepted = ok("acceptAnswer", {v(offerer), v(answer["sdp"])});
    EXPECT_EQ(accepted["remoteDtlsFingerprint"], answer["localDtlsFingerprint"]);
    EXPECT_EQ(answer["remoteDtlsFingerprint"], offer["localDtlsFingerprint"]);
    ASSERT_TRUE(wait_event(offerer, "open"));
    ASSERT_TRUE(wait_event(answerer, "open"));
  }

  std::shared_ptr<framework::testing::RecordingFunction> events;
  std::vector<std::string> created;
};

}  // namespace quillmere::private_link::testing
