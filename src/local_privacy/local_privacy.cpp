#include "src/local_privacy/local_privacy.hpp"

#include <chrono>
#include <optional>

#include "src/fake/local_privacy.hpp"
#include "src/fake/switch.hpp"
#include "src/local_privacy/background.hpp"
#include "src/local_privacy/envelope.hpp"
#include "src/local_privacy/errors.hpp"
#include "src/local_privacy/helper_host.hpp"
#include "src/local_privacy/runtime/feed.hpp"
#include "src/local_privacy/runtime/install.hpp"
#include "src/local_privacy/storage.hpp"
#include "src/local_privacy/uds_http.hpp"
#include "src/on_event.hpp"

namespace quillmere::local_privacy {
namespace {

using base::Json;
using framework::AsyncBody;
using framework::BodyResult;
using framework::CallHost;
using framework::SystemServices;
using framework::Value;

constexpr const char* kClass = "LocalPrivacyNative";
constexpr std::uint32_t kMaxStopMs = 60000;

// An empty result built in place (g++ 12 misreports a moved Value temporary as uninitialized).
BodyResult nothing() {
  return BodyResult(tl::in_place);
}

BodyResult json_value(base::Result<Json> json) {
  if (!json) {
    return tl::unexpected(json.error());
  }
  return Value::from_json(*json);
}

BodyResult status_value(const base::Status& status) {
  if (!status) {
    return tl::unexpected(status.error());
  }
  return nothing();
}

std::optional<std::string> data_dir_of(const SystemServices& services) {
  if (!services.data_dir) {
    return std::nullopt;
  }
  return services.data_dir->string();
}

bool is_empty_object(const Json& req) {
  return req.is_object() && req.empty();
}

// The three component operations share one shape: fake answer, or the runtime's operation
// on a worker thread with the data directory.
using ComponentOperation = base::Result<Json> (*)(const std::filesystem::path&);

// What differs between the real runtime and the headless fake, after each function's own
// argument checks. The bodies below go through `backend()` and never test the switch.
struct Backend {
  AsyncBody (*storage)(SystemServices services, Json req);
  AsyncBody (*component)(SystemServices services, const char* method, Json request,
                         ComponentOperation operation);
  AsyncBody (*install)(SystemServices services, Json req);
  void (*cancel_install)();
  AsyncBody (*spawn)(SystemServices services, Json req);
  AsyncBody (*write)(std::string run_id, std::string line, Json parsed);
  AsyncBody (*stop)(std::string run_id, std::optional<std::uint32_t> ms);
  AsyncBody (*request)(Json req);
  base::Status (*subscribe)(const Json& req);
  void (*unsubscribe)(const std::string& stream_id);
  void (*close_all)();
};

namespace real {

AsyncBody storage(SystemServices services, Json req) {
  auto dir = data_dir_of(services);
  if (!dir) {
    co_return base::fail(errors::kNoStorage);
  }
  std::function<base::Result<std::string>()> work = [dir = *dir, req] {
    return local_privacy::storage(dir, req);
  };
  auto text = co_await background<std::string>(std::move(work));
  if (!text) {
    co_return tl::unexpected(text.error());
  }
  co_return Value(std::move(*text));
}

AsyncBody component(SystemServices services, const char*, Json, ComponentOperation operation) {
  auto dir = data_dir_of(services);
  if (!dir) {
    co_return base::fail(errors::kNoStorage);
  }
  std::function<base::Result<Json>()> work = [dir = *dir, operation] { return operation(dir); };
  auto result = co_await background<Json>(std::move(work));
  co_return json_value(std::move(result));
}

AsyncBody install(SystemServices services, Json req) {
  auto installing =
      component(std::move(services), "installComponent", std::move(req), runtime::install);
  co_return co_await std::move(installing);
}

AsyncBody spawn(SystemServices services, Json req) {
  auto dir = data_dir_of(services);
  if (!dir) {
    co_return base::fail(errors::kNoStorage);
  }
  std::function<base::Result<std::string>()> work = [dir = *dir, req] {
    return spawn_at(req, dir);
  };
  auto id = co_await background<std::string>(std::move(work));
  if (!id) {
    co_return tl::unexpected(id.error());
  }
  co_return Value(std::move(*id));
}

AsyncBody write_line(std::string run_id, std::string line, Json) {
  std::function<base::Result<bool>()> work = [run_id, line]() -> base::Result<bool> {
    auto written = write(run_id, line);
    if (!written) {
      return tl::unexpected(written.error());
    }
    return true;
  };
  auto written = co_await background<bool>(std::move(work));
  if (!written) {
    co_return tl::unexpected(written.error());
  }
  co_return nothing();
}

AsyncBody stop_run(std::string run_id, std::optional<std::uint32_t> ms) {
  std::uint32_t timeout = std::clamp<std::uint32_t>(ms.value_or(kMaxStopMs), 1, kMaxStopMs);
  std::function<base::Result<bool>()> work = [run_id, timeout]() -> base::Result<bool> {
    stop(run_id, std::chrono::milliseconds(timeout));
    return true;
  };
  auto stopped = co_await background<bool>(std::move(work));
  if (!stopped) {
    co_return tl::unexpected(stopped.error());
  }
  co_return nothing();
}

AsyncBody uds_request(Json req) {
  std::function<base::Result<Json>()> work = [req] { return request(req); };
  auto response = co_await background<Json>(std::move(work));
  if (!response) {
    // Callers only need to know the helper could not be reached; the cause stays in the detail.
    co_return base::fail(errors::kUdsUnavailable,
                         response.error().code + ": " + response.error().detail);
  }
  co_return Value::from_json(*response);
}

void unsubscribe(const std::string& stream_id) {
  close_streams(stream_id);
}

void close_all() {
  close_streams(std::nullopt);
}

constexpr Backend kBackend{
    .storage = storage,
    .component = component,
    .install = install,
    .cancel_install = runtime::cancel,
    .spawn = spawn,
    .write = write_line,
    .stop = stop_run,
    .request = uds_request,
    .subscribe = local_privacy::subscribe,
    .unsubscribe = unsubscribe,
    .close_all = close_all,
};

}  // namespace real

// Every answer comes from the fake's in-memory runtime.
namespace headless {

AsyncBody storage(SystemServices, Json req) {
  auto answer = fake::privacy("storage", req);
  if (!answer) {
    co_return tl::unexpected(answer.error());
  }
  co_return Value(answer->is_string() ? answer->get<std::string>() : std::string());
}

AsyncBody component(SystemServices, const char* method, Json request, ComponentOperation) {
  co_return json_value(fake::privacy(method, request));
}

AsyncBody install(SystemServices, Json req) {
  auto answer = co_await fake::privacy_install(std::move(req));
  co_return json_value(std::move(answer));
}

void cancel_install() {
  (void)fake::privacy("cancelComponentInstall", Json::object());
}

AsyncBody spawn(SystemServices, Json req) {
  auto answer = fake::privacy("spawn", req);
  if (!answer) {
    co_return tl::unexpected(answer.error());
  }
  co_return Value(answer->is_string() ? answer->get<std::string>() : answer->dump());
}

AsyncBody write_line(std::string run_id, std::string, Json parsed) {
  auto request = Json::array({run_id, std::move(parsed)});
  co_return json_value(fake::privacy("write", request)).map([](Value) { return Value(); });
}

AsyncBody stop_run(std::string run_id, std::optional<std::uint32_t>) {
  auto answer = fake::privacy("stop", Json(run_id));
  if (!answer) {
    co_return tl::unexpected(answer.error());
  }
  co_return nothing();
}

AsyncBody uds_request(Json req) {
  co_return json_value(fake::privacy("request", req));
}

base::Status subscribe(const Json& req) {
  return fake::privacy("subscribe", req).map([](Json) {});
}

void unsubscribe(const std::string& stream_id) {
  (void)fake::privacy("unsubscribe", Json(stream_id));
}

void close_all() {
  (void)fake::privacy("closeAll", nullptr);
}

constexpr Backend kBackend{
    .storage = storage,
    .component = component,
    .install = install,
    .cancel_install = cancel_install,
    .spawn = spawn,
    .write = write_line,
    .stop = stop_run,
    .request = uds_request,
    .subscribe = subscribe,
    .unsubscribe = unsubscribe,
    .close_all = close_all,
};

}  // namespace headless

// Read on every call: a fake can be installed while the process runs.
const Backend& backend() {
  return fake::pick(real::kBackend, headless::kBackend);
}

AsyncBody storage_body(SystemServices services, Json req) {
  auto reading = backend().storage(std::move(services), std::move(req));
  co_return co_await std::move(reading);
}

AsyncBody component_call(SystemServices services, const char* fake_method, Json fake_request,
                         ComponentOperation operation) {
  auto calling =
      backend().component(std::move(services), fake_method, std::move(fake_request), operation);
  co_return co_await std::move(calling);
}

base::Result<Json> component_status(const std::filesystem::path& data_dir) {
  return runtime::status(data_dir);
}

AsyncBody component_status_body(SystemServices services) {
  auto empty = Json::object();
  co_return co_await component_call(services, "componentStatus", std::move(empty),
                                    component_status);
}

AsyncBody check_update_body(SystemServices services, Json req) {
  if (!is_empty_object(req)) {
    co_return base::fail(errors::kInvalidRequest);
  }
  co_return co_await component_call(services, "checkComponentUpdate", std::move(req),
                                    runtime::check);
}

AsyncBody install_body(SystemServices services, Json req) {
  if (!is_empty_object(req)) {
    co_return base::fail(errors::kInvalidRequest);
  }
  auto installing = backend().install(std::move(services), std::move(req));
  co_return co_await std::move(installing);
}

BodyResult cancel_install_body(CallHost&) {
  backend().cancel_install();
  return nothing();
}

AsyncBody spawn_body(SystemServices services, Json req) {
  auto spawning = backend().spawn(std::move(services), std::move(req));
  co_return co_await std::move(spawning);
}

// The helper reads one JSON object per line, so the line must be exactly that.
base::Result<Json> check_line(const std::string& line) {
  auto parsed = base::parse_json_strict(line);
  if (!parsed) {
    return base::fail(errors::kInvalidJson, parsed.error().detail);
  }
  if (!parsed->is_object() || line.find_first_of("\r\n") != std::string::npos) {
    return base::fail(errors::kInvalidLine);
  }
  return parsed;
}

AsyncBody write_pipe_body(SystemServices, std::string run_id, std::string line) {
  auto parsed = check_line(line);
  if (!parsed) {
    co_return tl::unexpected(parsed.error());
  }
  auto writing = backend().write(std::move(run_id), std::move(line), std::move(*parsed));
  co_return co_await std::move(writing);
}

AsyncBody stop_helper_body(SystemServices, std::string run_id, std::optional<std::uint32_t> ms) {
  auto stopping = backend().stop(std::move(run_id), ms);
  co_return co_await std::move(stopping);
}

AsyncBody uds_request_body(SystemServices, Json req) {
  auto requesting = backend().request(std::move(req));
  co_return co_await std::move(requesting);
}

AsyncBody uds_subscribe_body(SystemServices, Json req) {
  co_return status_value(backend().subscribe(req));
}

BodyResult uds_unsubscribe_body(CallHost&, std::string stream_id) {
  backend().unsubscribe(stream_id);
  return nothing();
}

BodyResult uds_close_all_body(CallHost&) {
  backend().close_all();
  return nothing();
}

}  // namespace

framework::FunctionEntry sign_envelope_function() {
  return framework::sync_function<std::string, std::string>(
      kClass, "signEnvelope", {"payloadJson", "keyHex"},
      [](CallHost&, std::string payload, std::string key) -> BodyResult {
        auto code = sign_envelope(payload, key);
        if (!code) {
          return base::fail(code.error());
        }
        return Value(std::move(*code));
      });
}

framework::ClassEntry local_privacy_class() {
  using framework::async_function;
  using framework::sync_function;
  using framework::Yields;
  using String = std::string;
  // Activation must see the helpers this class starts, or it would move or delete the tree a
  // live helper runs from.
  runtime::set_helper_running_check(running);
  return {
      kClass,
      {sign_envelope_function(), on_event_function(kClass, EVENTS),
       async_function<Json>(kClass, "storage", {"req"}, storage_body),
       async_function<>(kClass, "componentStatus", {}, component_status_body),
       async_function<Json>(kClass, "checkComponentUpdate", {"req"}, check_update_body),
       async_function<Json>(kClass, "installComponent", {"req"}, install_body),
       sync_function<>(kClass, "cancelComponentInstall", {}, cancel_install_body, Yields::nothing),
       async_function<Json>(kClass, "spawnHelper", {"req"}, spawn_body),
       async_function<String, String>(kClass, "writePipe", {"runId", "jsonLine"}, write_pipe_body,
                                      Yields::nothing),
       async_function<String, std::optional<std::uint32_t>>(
           kClass, "stopHelper", {"runId", "timeoutMs"}, stop_helper_body, Yields::nothing),
       async_function<Json>(kClass, "udsRequest", {"req"}, uds_request_body),
       async_function<Json>(kClass, "udsSubscribe", {"req"}, uds_subscribe_body, Yields::nothing),
       sync_function<String>(kClass, "udsUnsubscribe", {"streamId"}, uds_unsubscribe_body,
                             Yields::nothing),
       sync_function<>(kClass, "udsCloseAll", {}, uds_close_all_body, Yields::nothing)}};
}

}  // namespace quillmere::local_privacy
