#pragma once
// The private-link fake: installs a fresh in-memory private link for a headless run and lets
// the harness script what a real transport would do (open a session, deliver a message, drop
// the link, make session creation fail) and read back the recorded calls and sent frames.

#include "platform/framework/ui_set.hpp"

namespace quillmere::fake {

class PrivateLink final : public framework::FakeBackend {
 public:
  // Sets the fake switch, then replaces the whole in-memory state with a new one.
  void install() override;
  // The in-memory backend's harness actions ("calls", "sent", "emitOpen", "emitMessage",
  // "emitOffline", "failCreate", "forceState", "failRelayOnly").
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;
};

}  // namespace quillmere::fake
