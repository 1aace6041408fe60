#include "src/fake/local_privacy.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/runtime/oneshot.hpp"
#include "src/events.hpp"
#include "src/fake/errors.hpp"
#include "src/fake/switch.hpp"

namespace quillmere::fake {
namespace {

using base::Json;

constexpr const char* kSocket = "/headless/api.sock";
constexpr const char* kControlToken = "wqbrn_mock";
constexpr const char* kAuthorizeToken = "vdesk_stub";
constexpr const char* kDefaultVersion = "1.1-test";

struct PrivacyState {
  std::optional<runtime::OneshotSender<bool>> install_gate;
  std::vector<Json> calls;
  std::vector<Json> replies;  // front is the next answer
  std::vector<std::string> bindings;
  std::vector<std::string> streams;
  std::optional<std::string> run_id;
  std::optional<std::string> pg_state;
  Json component;  // null: not installed
  std::map<std::string, std::string> storage;
  std::uint64_t next_run = 0;
  bool hold_ready = false;
  bool hold_stop = false;
};

std::mutex& privacy_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

// Guarded by privacy_mutex().
PrivacyState& PRIVACY() {
  static auto* state = new PrivacyState();
  return *state;
}

// Replaces the state; dropping the old install gate releases a held install with "cancelled".
void reset_locked() {
  PRIVACY().install_gate.reset();
  PRIVACY() = PrivacyState();
}

// A member, or null when `obj` is not an object or lacks it.
Json get(const Json& obj, const char* name) {
  if (!obj.is_object()) {
    return nullptr;
  }
  auto it = obj.find(name);
  return it == obj.end() ? Json(nullptr) : *it;
}

Json text_or_null(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

void emit(Json event) {
  Events::try_send(local_privacy::EVENTS, std::move(event));
}

void emit_exit(const std::optional<std::string>& run, int code) {
  emit(Json{{"kind", "exit"}, {"runId", text_or_null(run)}, {"code", code}});
}

Json storage_answer(PrivacyState& s, const Json& request) {
  Json section = get(request, "section");
  Json hash = get(request, "hash");
  if (section == "home") {
    return "/headless/privacy/" + (hash.is_string() ? hash.get<std::string>() : std::string());
  }
  std::string key = section.dump() + "-" + hash.dump();
  if (Json value = get(request, "value"); value.is_string()) {
    s.storage[key] = value.get<std::string>();
  }
  auto it = s.storage.find(key);
  return it == s.storage.end() ? "" : it->second;
}

Json health_answer(const PrivacyState& s) {
  const std::string pg = s.pg_state.value_or("");
  if (pg == "error") {
    return {{"state", "error"}, {"code", "OperationalError"}};
  }
  if (pg == "paused" || pg == "inference_unavailable" || pg == "local_store_unavailable") {
    return {{"state", "error"}, {"status", 503}, {"code", pg}};
  }
  if (pg == "health-error") {
    return {
        {"state", "health"}, {"pg", "ready"}, {"ok", false}, {"error", "local_store_unavailable"}};
  }
  Json bindings = Json::array();
  for (const auto& b : s.bindings) {
    bindings.push_back({{"project", b}, {"status", "active"}});
  }
  return {{"state", "health"},
          {"pg", s.pg_state ? pg : "ready"},
          {"daemon", "running"},
          {"bindings", std::move(bindings)}};
}

Json authorize_answer(PrivacyState& s, const Json& line) {
  const std::string pg = s.pg_state.value_or("");
  if (pg == "authorize-store-unavailable") {
    return {{"state", "error"}, {"status", 503}, {"code", "local_store_unavailable"}};
  }
  if (pg == "authorize-error") {
    return {{"state", "error"}, {"code", "OperationalError"}};
  }
  Json snapshot = get(line, "snapshot");
  Json project = get(snapshot, "project");
  s.bindings.push_back(project.is_string() ? project.get<std::string>() : "");
  return {{"state", "authorized"},
          {"token", kAuthorizeToken},
          {"bound_project", project},
          {"project_version", get(snapshot, "project_version")},
          {"expires_at", get(get(line, "auth_validity"), "expires_at")}};
}

Json command_answer(PrivacyState& s, const std::string& command, const Json& line) {
  if (command == "wake") {
    return {{"state", "resumed"}};
  }
  if (command == "sleep") {
    return {{"state", "paused"}};
  }
  if (command == "stop") {
    return {{"state", "stopped"}};
  }
  if (command == "start") {
    return {{"state", "ready"},
            {"socket", kSocket},
            {"control_token", kControlToken},
            {"inference_locality", "local"},
            {"privacy_notice", "推理在本机进行"}};
  }
  if (command == "revoke") {
    if (Json project = get(line, "project"); project.is_string()) {
      std::erase(s.bindings, project.get<std::string>());
    }
    return {{"state", "revoked"}};
  }
  if (command == "health") {
    return health_answer(s);
  }
  if (command == "authorize") {
    return authorize_answer(s, line);
  }
  return {{"state", "error"}};
}

base::Result<Json> write_line(PrivacyState& s, const Json& request) {
  Json run = request.is_array() && !request.empty() ? request[0] : Json(nullptr);
  Json line = request.is_array() && request.size() > 1 ? request[1] : Json(nullptr);
  if (!s.run_id || run != *s.run_id) {
    return base::fail(errors::kNotRunning);
  }
  Json cmd = get(line, "command");
  std::string command = cmd.is_string() ? cmd.get<std::string>() : "";
  Json answer = command_answer(s, command, line);
  bool held = (s.hold_ready && command == "start") ||
              (s.pg_state == "hold-health" && command == "health") ||
              (s.hold_stop && command == "stop");
  if (held) {
    return nullptr;
  }
  emit(Json{{"kind", "stdout"}, {"runId", run}, {"line", base::dump_compact(answer)}});
  if (command == "stop") {
    emit_exit(std::exchange(s.run_id, std::nullopt), 0);
  }
  return nullptr;
}

base::Result<Json> spawn(PrivacyState& s) {
  if (get(s.component, "invalid") == true) {
    return base::fail(errors::kComponentInvalid);
  }
  s.run_id = std::to_string(++s.next_run);
  s.bindings.clear();
  return *s.run_id;
}

base::Result<Json> uds_request(PrivacyState& s) {
  if (s.replies.empty()) {
    return Json{{"status", 200}, {"body", "{}"}};
  }
  Json reply = std::move(s.replies.front());
  s.replies.erase(s.replies.begin());
  if (reply.is_null()) {
    return base::fail(errors::kUdsUnavailable);
  }
  return reply;
}

Json component_status(const PrivacyState& s) {
  if (!s.component.is_null()) {
    return s.component;
  }
  return {{"state", "not_installed"},    {"bundled", false}, {"hasExistingData", false},
          {"installedVersion", nullptr}, {"received", 0},    {"total", nullptr},
          {"percent", nullptr},          {"error", nullptr}};
}

base::Result<Json> install(PrivacyState& s) {
  if (Json error = get(s.component, "error"); error.is_string()) {
    return base::fail(base::Error{error.get<std::string>()});
  }
  Json latest = get(s.component, "latestVersion");
  std::string version = latest.is_string() ? latest.get<std::string>() : kDefaultVersion;
  s.component = {{"state", "ready"}, {"installedVersion", version}, {"bundled", false}};
  emit(Json{{"kind", "componentProgress"}, {"state", "ready"}, {"version", version}});
  return s.component;
}

base::Result<Json> dispatch(PrivacyState& s, std::string_view method, const Json& request) {
  if (method == "storage") {
    return storage_answer(s, request);
  }
  s.calls.push_back(Json::array({method, request}));
  if (method == "spawn") {
    return spawn(s);
  }
  if (method == "write") {
    return write_line(s, request);
  }
  if (method == "stop") {
    if (s.run_id && request == *s.run_id) {
      emit_exit(std::exchange(s.run_id, std::nullopt), 0);
    }
    return nullptr;
  }
  if (method == "request") {
    return uds_request(s);
  }
  if (method == "subscribe") {
    Json id = get(request, "streamId");
    s.streams.push_back(id.is_string() ? id.get<std::string>() : "");
    emit(Json{{"kind", "sseOpen"}, {"streamId", id}});
    return nullptr;
  }
  if (method == "unsubscribe") {
    if (request.is_string()) {
      std::erase(s.streams, request.get<std::string>());
    }
    return nullptr;
  }
  if (method == "closeAll") {
    s.streams.clear();
    return nullptr;
  }
  if (method == "componentStatus") {
    return component_status(s);
  }
  if (method == "checkComponentUpdate") {
    Json installed = get(s.component, "installedVersion");
    Json latest = get(s.component, "latestVersion");
    return Json{{"installedVersion", installed},
                {"latestVersion", latest},
                {"updateAvailable", installed != latest}};
  }
  if (method == "installComponent") {
    return install(s);
  }
  if (method == "cancelComponentInstall") {
    return nullptr;
  }
  return base::fail(errors::kUnknownMethod);
}

Json arg(const std::vector<Json>& args, std::size_t i) {
  return i < args.size() ? args[i] : Json(nullptr);
}

base::Result<Json> action(PrivacyState& s, std::string_view method, const std::vector<Json>& args) {
  if (method == "pg") {
    Json value = arg(args, 0);
    s.pg_state = value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
  } else if (method == "exit" || method == "crash") {
    if (method == "exit") {
      s.hold_ready = s.hold_stop = false;
    }
    emit_exit(std::exchange(s.run_id, std::nullopt), method == "exit" ? 0 : 1);
  } else if (method == "stopped") {
    emit(Json{{"kind", "stdout"},
              {"runId", text_or_null(s.run_id)},
              {"line", base::dump_compact(Json{{"state", "stopped"}})}});
  } else if (method == "emit") {
    emit(arg(args, 0));
  } else if (method == "calls") {
    return Json(s.calls);
  } else if (method == "reply") {
    s.replies.push_back(arg(args, 0));
  } else if (method == "reset") {
    reset_locked();
  } else if (method == "streams") {
    return Json(s.streams);
  } else if (method == "holdStop") {
    s.hold_stop = true;
  } else if (method == "holdReady") {
    s.hold_ready = true;
  } else if (method == "component") {
    s.component = arg(args, 0);
  } else if (method == "finishComponent") {
    if (!s.install_gate) {
      return base::fail(errors::kNotDownloading);
    }
    (void)std::move(*s.install_gate).send(true);
    s.install_gate.reset();
  } else {
    return base::fail(errors::kUnknownMethod);
  }
  return nullptr;
}

}  // namespace

base::Result<Json> privacy(std::string_view method, const Json& request) {
  std::lock_guard lock(privacy_mutex());
  return dispatch(PRIVACY(), method, request);
}

asio::awaitable<base::Result<Json>> privacy_install(Json request) {
  std::optional<runtime::OneshotReceiver<bool>> gate;
  {
    std::lock_guard lock(privacy_mutex());
    auto& s = PRIVACY();
    if (auto* hold = s.component.is_object() ? &s.component : nullptr;
        hold && get(*hold, "hold") == true) {
      (*hold)["hold"] = false;
      auto [tx, rx] = runtime::oneshot<bool>();
      // Dropping an older gate releases its waiter with "cancelled". Reset first: a moved-over
      // sender would not tell its receiver.
      s.install_gate.reset();
      s.install_gate.emplace(std::move(tx));
      gate = std::move(rx);
      s.calls.push_back(Json::array({"componentHeld"}));
    }
  }
  if (gate) {
    std::optional<bool> signalled = co_await gate->recv();
    if (!signalled) {
      co_return base::fail(errors::kCancelled);
    }
  }
  co_return privacy("installComponent", request);
}

void LocalPrivacy::install() {
  ENABLED.store(true);
  std::lock_guard lock(privacy_mutex());
  reset_locked();
}

base::Result<Json> LocalPrivacy::call(std::string_view method, const std::vector<Json>& args) {
  std::lock_guard lock(privacy_mutex());
  return action(PRIVACY(), method, args);
}

}  // namespace quillmere::fake
