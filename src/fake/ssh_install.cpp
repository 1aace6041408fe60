#include "src/fake/ssh_install.hpp"

#include <mutex>
#include <unordered_map>

#include "src/events.hpp"
#include "src/fake/errors.hpp"
#include "src/fake/switch.hpp"

namespace quillmere::fake {
namespace {

struct SshState {
  std::mutex mutex;
  std::unordered_map<std::string, SshRun> runs;  // guarded by mutex
};

// Never destroyed, like every process-wide fake state.
SshState& SSH() {
  static SshState& state = *new SshState();
  return state;
}

void send(base::Json event) {
  Events::try_send(ssh_install::EVENTS, std::move(event));
}

base::Result<base::Json> act(std::string_view method, const std::string& id, SshRun& run,
                             const std::vector<base::Json>& args) {
  if (method == "password" || method == "passphrase") {
    run.waiting = true;
    ++run.attempts;
    send({{"id", id}, {"event", "passwordRequired"}, {"kind", method}, {"attempt", run.attempts}});
    return nullptr;
  }
  if (method == "submissions") {
    return run.submissions;
  }
  if (method == "running") {
    run.waiting = false;
    send({{"id", id}, {"event", "stdout"}, {"line", run.line}});
    return nullptr;
  }
  if (method == "exit") {
    std::optional<std::int64_t> code =
        args.size() > 1 ? base::exact_i64(args[1]) : std::optional<std::int64_t>();
    SSH().runs.erase(id);  // `run` is gone from here on
    send({{"id", id}, {"event", "exit"}, {"code", code.value_or(0)}});
    return nullptr;
  }
  return base::fail(errors::kUnknownFakeAction);
}

}  // namespace

void SshInstall::install() {
  ENABLED.store(true);
  ssh_clear();
}

base::Result<base::Json> SshInstall::call(std::string_view method,
                                          const std::vector<base::Json>& args) {
  SshState& state = SSH();
  std::lock_guard lock(state.mutex);
  if (method == "pending") {
    base::Json ids = base::Json::array();
    for (const auto& [id, run] : state.runs) {
      ids.push_back(id);
    }
    return ids;
  }
  if (args.empty() || !args[0].is_string()) {
    return base::fail(errors::kNoId);
  }
  const std::string id = args[0].get<std::string>();
  auto it = state.runs.find(id);
  if (it == state.runs.end()) {
    return base::fail(errors::kNotRunning);
  }
  return act(method, id, it->second, args);
}

base::Status ssh_start(std::string_view id, std::string_view marker) {
  SshState& state = SSH();
  std::lock_guard lock(state.mutex);
  auto [it, inserted] = state.runs.try_emplace(std::string(id));
  if (!inserted) {
    return base::fail(errors::kAlreadyRunning);
  }
  it->second.line = std::string(marker);
  return {};
}

base::Status ssh_submit(std::string_view id) {
  SshState& state = SSH();
  std::lock_guard lock(state.mutex);
  auto it = state.runs.find(std::string(id));
  if (it == state.runs.end() || !it->second.waiting) {
    return base::fail(errors::kNotWaiting);
  }
  it->second.waiting = false;
  ++it->second.submissions;
  return {};
}

bool ssh_cancel(std::string_view id, std::string_view reason) {
  SshState& state = SSH();
  std::lock_guard lock(state.mutex);
  if (state.runs.erase(std::string(id)) == 0) {
    return false;
  }
  if (reason != "silent") {
    send({{"id", id}, {"event", "cancelled"}, {"reason", reason}});
  }
  return true;
}

void ssh_clear() {
  SshState& state = SSH();
  std::lock_guard lock(state.mutex);
  state.runs.clear();
}

}  // namespace quillmere::fake
