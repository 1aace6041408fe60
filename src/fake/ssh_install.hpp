#pragma once
// The SSH installer's fake: scripted runs, no process. The class calls the hooks after its own
// validation; the harness scripts prompts, the ready marker and the end through `call`:
//   "pending"                      -> ids of all runs (no defined order)
//   "password" | "passphrase", id  -> opens a prompt; sends "passwordRequired"
//   "submissions", id              -> answers accepted so far
//   "running", id                  -> closes any prompt; sends the marker as a "stdout" line
//   "exit", id, code?              -> removes the run; sends "exit" (code 0 unless an integer)
// Every action but "pending" fails "no id" without a string id and "not_running" for an
// unknown one; only then does an unknown name fail "unknown fake action".

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/framework/ui_set.hpp"

namespace quillmere::fake {

struct SshRun {
  std::string line;  // the request's ready marker
  std::uint32_t attempts = 0;
  std::uint32_t submissions = 0;
  bool waiting = false;
};

class SshInstall final : public framework::FakeBackend {
 public:
  // Sets the fake switch and empties the run table.
  void install() override;
  base::Result<base::Json> call(std::string_view method,
                                const std::vector<base::Json>& args) override;
};

// "already_running" when the id has a run; else records a new run. No event.
[[nodiscard]] base::Status ssh_start(std::string_view id, std::string_view marker);
// "not_waiting" unless the run exists with a prompt open; closes it and counts one answer.
[[nodiscard]] base::Status ssh_submit(std::string_view id);
// Removes the run; true when it existed. Sends "cancelled" unless the reason is "silent".
bool ssh_cancel(std::string_view id, std::string_view reason);
// Removes every run; no events.
void ssh_clear();

}  // namespace quillmere::fake
