#pragma once
// Test support: a listener on SshInstallNative's events and waits for particular ones.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/testing/harness.hpp"

namespace quillmere::ssh_install::testing {

class EventLog {
 public:
  explicit EventLog(framework::testing::Harness& h) : events_(h.recording_function()) {
    auto handle = h.call("SshInstallNative", "onEvent", {framework::Value(listener())});
    registered_ = handle.has_value() && handle->is_function();
  }

  bool registered() const { return registered_; }

  // Waits until an event named `event` for run `id` has arrived, and returns it.
  std::optional<base::Json> wait(const std::string& id, const std::string& event,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (std::size_t seen = 0;;) {
      std::vector<base::Json> all = events_->json_values();
      for (std::size_t i = seen; i < all.size(); ++i) {
        if (all[i].value("id", "") == id && all[i].value("event", "") == event) {
          return all[i];
        }
      }
      seen = all.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || !events_->wait_for(seen + 1, left)) {
        return std::nullopt;
      }
    }
  }

  // Every event of run `id` so far, in order.
  std::vector<base::Json> of(const std::string& id) const {
    std::vector<base::Json> out;
    for (auto& e : events_->json_values()) {
      if (e.value("id", "") == id) {
        out.push_back(e);
      }
    }
    return out;
  }

  // The "event" names of run `id` so far, in order, with the line of output events.
  std::vector<std::string> summary(const std::string& id) const {
    std::vector<std::string> out;
    for (auto& e : of(id)) {
      std::string s = e["event"].get<std::string>();
      if (e.contains("line")) {
        s += ":" + e["line"].get<std::string>();
      }
      out.push_back(s);
    }
    return out;
  }

  std::string dump() const { return base::Json(events_->json_values()).dump(); }

 private:
  framework::FunctionRef listener() const { return events_; }

  std::shared_ptr<framework::testing::RecordingFunction> events_;
  bool registered_ = false;
};

}  // namespace quillmere::ssh_install::testing
