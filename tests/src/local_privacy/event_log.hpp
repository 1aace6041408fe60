#pragma once
// Test support: a listener on LocalPrivacyNative's events and waits for particular ones.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/testing/harness.hpp"
#include "src/local_privacy/local_privacy.hpp"
#include "tests/src/local_privacy/temp_dir.hpp"

namespace quillmere::local_privacy::testing {

// The set with only this class and its fake, so these tests do not depend on the other classes.
inline std::vector<framework::UiSet> local_privacy_set() {
  framework::UiSet set("quillmere-native");
  set.add_class(local_privacy_class());
  set.add_fake("quillmere-native/local_privacy", std::make_shared<fake::LocalPrivacy>());
  return {std::move(set)};
}

class EventLog {
 public:
  explicit EventLog(framework::testing::Harness& h) : events_(h.recording_function()) {
    auto handle = h.call("LocalPrivacyNative", "onEvent", {framework::Value(events_)});
    registered_ = handle.has_value() && handle->is_function();
  }

  bool registered() const { return registered_; }

  // Events whose `key` member equals `id` (runId or streamId), in order.
  std::vector<base::Json> of(const std::string& key, const std::string& id) const {
    std::vector<base::Json> out;
    for (auto& e : events_->json_values()) {
      if (e.is_object() && e.value(key, base::Json()) == base::Json(id)) {
        out.push_back(e);
      }
    }
    return out;
  }

  // Waits for the first event for `id` of `kind`.
  std::optional<base::Json> wait(const std::string& key, const std::string& id,
                                 const std::string& kind,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t seen = events_->json_values().size();
      for (auto& e : of(key, id)) {
        if (e.value("kind", "") == kind) {
          return e;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || !events_->wait_for(seen + 1, left)) {
        return std::nullopt;
      }
    }
  }

  // Waits until at least `count` events for `id` have arrived.
  bool wait_count(const std::string& key, const std::string& id, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::size_t seen = events_->json_values().size();
      if (of(key, id).size() >= count) {
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || !events_->wait_for(seen + 1, left)) {
        return false;
      }
    }
  }

  std::vector<base::Json> all() const { return events_->json_values(); }

 private:
  std::shared_ptr<framework::testing::RecordingFunction> events_;
  bool registered_ = false;
};

}  // namespace quillmere::local_privacy::testing
