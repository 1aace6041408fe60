#include "src/control/ui_control.hpp"

#include <chrono>

#include "platform/base/ascii.hpp"
#include "platform/runtime/task_runtime.hpp"
#include "src/apple_control/native_calls.hpp"
#include "src/control/errors.hpp"
#include "src/control/policy.hpp"
#include "src/control/policy_store.hpp"
#include "src/control/requests.hpp"
#include "src/control/server.hpp"
#include "src/events.hpp"
#include "src/fake/switch.hpp"
#include "src/fake/ui_control.hpp"

namespace framework {
template <>
struct ArgKind<quillmere::apple_control::CaptureMode> {
  static Converted<quillmere::apple_control::CaptureMode> convert(const Value& v) {
    return quillmere::apple_control::capture_mode_from_value(v);
  }
};
template <>
struct ArgKind<quillmere::apple_control::CaptureOptions> {
  static Converted<quillmere::apple_control::CaptureOptions> convert(const Value& v) {
    return quillmere::apple_control::capture_args_from_value(v);
  }
};
}  // namespace framework

namespace quillmere::control {
namespace {

using framework::AsyncBody;
using framework::CallHost;
using framework::FunctionRef;
using framework::SystemServices;
using framework::Value;
using policy::ControlPolicy;
using policy::ControlPolicyInput;
namespace ac = apple_control;

constexpr const char* kClass = "UiControlNative";
constexpr const char* kHeadless = "/headless";

Value instance_value(const ControlInstance& instance) {
  return framework::OrderedObject{{{"pid", Value(static_cast<double>(instance.pid))},
                                   {"sockPath", Value(instance.sock_path)},
                                   {"token", Value(instance.token)},
                                   {"metaPath", Value(instance.meta_path)}}};
}

Value token_value(std::string token) {
  return Value::Object{{"token", Value(std::move(token))}};
}

// What differs between the real server and the headless fake, after each function's own
// argument checks. The bodies below go through `backend()` and never test the switch.
struct Backend {
  std::optional<std::string> (*data_dir)(const SystemServices& services);
  std::optional<ControlPolicy> (*read_policy)();
  base::Result<ControlPolicy> (*write_policy)(ControlPolicy policy);
  FunctionRef (*listen_policy)(FunctionRef listener, CallHost& host);
  base::Result<ControlInstance> (*start)(ControlOptions options);
  asio::awaitable<base::Status> (*stop)();
  base::Result<std::string> (*rotate)();
  base::Status (*update)(base::Json status);
  asio::awaitable<void> (*respond)(std::uint64_t req_id, base::Json payload);
  asio::awaitable<base::Result<base::Json>> (*inspect)();
  asio::awaitable<base::Result<base::Json>> (*perform)(base::Json request);
  asio::awaitable<base::Result<base::Json>> (*start_recording)(ac::RecordOptions options);
  asio::awaitable<base::Result<base::Json>> (*stop_recording)(std::string reason);
  base::Json (*recording_status)();
  void (*set_recording_mode)(ac::CaptureMode mode);
  asio::awaitable<base::Result<ac::Screenshot>> (*capture)(ac::CaptureOptions options,
                                                           std::string destination,
                                                           std::optional<std::string> data_dir);
};

namespace real {

std::optional<std::string> data_dir(const SystemServices& services) {
  if (!services.data_dir) {
    return std::nullopt;
  }
  return services.data_dir->string();
}

base::Result<ControlPolicy> write_policy(ControlPolicy policy) {
  return policy::write_policy(std::move(policy));
}

base::Result<ControlInstance> start(ControlOptions options) {
  return server::start(std::move(options));
}

asio::awaitable<base::Status> stop() {
  if (auto stopped = server::stop(); !stopped) {
    co_return tl::unexpected(stopped.error());
  }
  std::string reason = "control_stopped";
  auto stopping = ac::stop_recording(std::move(reason));
  auto recording = co_await std::move(stopping);
  if (!recording && recording.error().code != "not_recording") {
    co_return tl::unexpected(recording.error());
  }
  co_return base::Status();
}

base::Status update(base::Json status) {
  return server::update(std::move(status));
}

asio::awaitable<void> respond(std::uint64_t req_id, base::Json payload) {
  auto [given, ack] = server::respond(req_id, std::move(payload));
  if (given && ack) {
    // Whether the frame went out, the connection died or the time ran out, respond resolves.
    (void)co_await ack->wait_async(std::chrono::milliseconds(500));
  }
}

// Saves the encoded image on its own short-lived thread and hands back the screenshot.
asio::awaitable<base::Result<ac::Screenshot>> save_on_thread(ShotOutput output, ac::Image image) {
  auto save = [output = std::move(output),
               image = std::move(image)]() mutable -> base::Result<ac::Screenshot> {
    auto saved = save_shot(std::move(output), image.png);
    if (!saved) {
      return tl::unexpected(saved.error());
    }
    return ac::Screenshot{
        saved->path,
        saved->sha256,
        {image.logical_width, image.logical_height},
        {static_cast<double>(image.pixel_width), static_cast<double>(image.pixel_height)},
        image.scale_factor};
  };
  auto saving = runtime::spawn_blocking(std::move(save));
  auto saved = co_await std::move(saving);
  co_return saved;
}

asio::awaitable<base::Result<ac::Screenshot>> capture(ac::CaptureOptions options,
                                                      std::string destination,
                                                      std::optional<std::string> data_dir) {
  std::optional<std::filesystem::path> data_path;
  if (data_dir) {
    data_path = std::filesystem::path(*data_dir);
  }
  auto output = prepare_shot_dir(destination, data_path);
  if (!output) {
    co_return tl::unexpected(output.error());
  }
  auto capturing = ac::capture_window_screenshot(std::move(options));
  auto image = co_await std::move(capturing);
  if (!image) {
    co_return tl::unexpected(image.error());
  }
  auto saving = save_on_thread(std::move(*output), std::move(*image));
  co_return co_await std::move(saving);
}

constexpr Backend kBackend{
    .data_dir = data_dir,
    .read_policy = policy::read_policy,
    .write_policy = write_policy,
    .listen_policy = policy::listen,
    .start = start,
    .stop = stop,
    .rotate = server::rotate,
    .update = update,
    .respond = respond,
    .inspect = ac::inspect_native_tree,
    .perform = ac::perform_native_action,
    .start_recording = ac::start_recording,
    .stop_recording = ac::stop_recording,
    .recording_status = ac::recording_status,
    .set_recording_mode = ac::set_recording_mode,
    .capture = capture,
};

}  // namespace real

// The fake answers at once; its state lies under kHeadless and nothing there is created.
namespace headless {

std::optional<std::string> data_dir(const SystemServices&) {
  return std::string(kHeadless);
}

base::Result<ControlPolicy> write_policy(ControlPolicy policy) {
  fake::Control::write_policy(policy);
  return policy;
}

FunctionRef listen_policy(FunctionRef listener, CallHost& host) {
  return Events::listen(policy::POLICY_EVENTS, std::move(listener), host);
}

base::Result<ControlInstance> start(ControlOptions options) {
  return fake::Control::start(options);
}

asio::awaitable<base::Status> stop() {
  fake::Control::stop();
  co_return base::Status();
}

asio::awaitable<void> respond(std::uint64_t req_id, base::Json payload) {
  fake::Control::respond(req_id, std::move(payload));
  co_return;
}

asio::awaitable<base::Result<base::Json>> inspect() {
  co_return fake::Control::inspect();
}

asio::awaitable<base::Result<base::Json>> perform(base::Json request) {
  co_return fake::Control::perform(std::move(request));
}

asio::awaitable<base::Result<base::Json>> start_recording(ac::RecordOptions options) {
  co_return fake::Control::start_recording(options);
}

asio::awaitable<base::Result<base::Json>> stop_recording(std::string reason) {
  co_return fake::Control::stop_recording(reason);
}

// The fake records in no particular mode.
void set_recording_mode(ac::CaptureMode) {}

asio::awaitable<base::Result<ac::Screenshot>> capture(ac::CaptureOptions options,
                                                      std::string destination,
                                                      std::optional<std::string>) {
  co_return fake::Control::capture(options, destination);
}

constexpr Backend kBackend{
    .data_dir = data_dir,
    .read_policy = fake::Control::read_policy,
    .write_policy = write_policy,
    .listen_policy = listen_policy,
    .start = start,
    .stop = stop,
    .rotate = fake::Control::rotate,
    .update = fake::Control::update,
    .respond = respond,
    .inspect = inspect,
    .perform = perform,
    .start_recording = start_recording,
    .stop_recording = stop_recording,
    .recording_status = fake::Control::recording_status,
    .set_recording_mode = set_recording_mode,
    .capture = capture,
};

}  // namespace headless

// Read on every call: a fake can be installed while the process runs.
const Backend& backend() {
  return fake::pick(real::kBackend, headless::kBackend);
}

AsyncBody read_policy_body(SystemServices) {
  std::optional<ControlPolicy> policy = backend().read_policy();
  co_return policy ? policy::to_js(*policy) : Value(framework::Null{});
}

AsyncBody write_policy_body(SystemServices, ControlPolicyInput input) {
  auto policy = policy::try_from(std::move(input));
  if (!policy) {
    co_return tl::unexpected(policy.error());
  }
  auto stored = backend().write_policy(std::move(*policy));
  if (!stored) {
    co_return tl::unexpected(stored.error());
  }
  co_return policy::to_js(*stored);
}

base::Result<Value> on_policy_change_body(CallHost& host, FunctionRef listener) {
  return Value(backend().listen_policy(std::move(listener), host));
}

AsyncBody start_server_body(SystemServices, ControlOptions options) {
  if (options.token && !is_hex_token(*options.token)) {
    co_return base::fail(errors::kInvalidParams, "token must be 64 hexadecimal digits");
  }
  auto instance = backend().start(std::move(options));
  if (!instance) {
    co_return tl::unexpected(instance.error());
  }
  co_return instance_value(*instance);
}

AsyncBody stop_server_body(SystemServices) {
  auto stopping = backend().stop();
  if (auto stopped = co_await std::move(stopping); !stopped) {
    co_return tl::unexpected(stopped.error());
  }
  co_return Value();
}

AsyncBody rotate_token_body(SystemServices) {
  auto token = backend().rotate();
  if (!token) {
    co_return tl::unexpected(token.error());
  }
  co_return token_value(std::move(*token));
}

AsyncBody update_fast_status_body(SystemServices, base::Json status) {
  auto updated = backend().update(std::move(status));
  if (!updated) {
    co_return tl::unexpected(updated.error());
  }
  co_return Value();
}

base::Result<Value> on_request_body(CallHost& host, FunctionRef listener) {
  return Value(requests().on_request(std::move(listener), host));
}

AsyncBody respond_body(SystemServices, std::uint64_t req_id, base::Json payload) {
  auto responding = backend().respond(req_id, std::move(payload));
  co_await std::move(responding);
  co_return Value();
}

// The answer of a native call that yields JSON.
AsyncBody json_body(asio::awaitable<base::Result<base::Json>> call) {
  auto result = co_await std::move(call);
  if (!result) {
    co_return tl::unexpected(result.error());
  }
  co_return Value::from_json(*result);
}

AsyncBody inspect_body(SystemServices) {
  auto inspecting = json_body(backend().inspect());
  co_return co_await std::move(inspecting);
}

AsyncBody perform_body(SystemServices, base::Json request) {
  auto performing = json_body(backend().perform(std::move(request)));
  co_return co_await std::move(performing);
}

AsyncBody start_recording_body(SystemServices services, base::Json opts) {
  auto options = ac::RecordOptions::parse(opts, backend().data_dir(services));
  if (!options) {
    co_return tl::unexpected(options.error());
  }
  auto starting = json_body(backend().start_recording(std::move(*options)));
  co_return co_await std::move(starting);
}

AsyncBody stop_recording_body(SystemServices, std::optional<std::string> given) {
  std::string reason = given.value_or("user");
  if (reason != "user" && reason != "app_quit" && reason != "control_stopped") {
    co_return base::fail(errors::kInvalidParams, "unknown stop reason");
  }
  auto stopping = json_body(backend().stop_recording(std::move(reason)));
  co_return co_await std::move(stopping);
}

AsyncBody recording_status_body(SystemServices) {
  co_return Value::from_json(backend().recording_status());
}

AsyncBody set_recording_mode_body(SystemServices, ac::CaptureMode mode) {
  backend().set_recording_mode(mode);
  co_return Value();
}

AsyncBody capture_body(SystemServices services, ac::CaptureOptions options) {
  const std::optional<std::string> data_dir = backend().data_dir(services);
  auto destination = options.destination(data_dir);
  if (!destination) {
    co_return tl::unexpected(destination.error());
  }
  auto capturing = backend().capture(std::move(options), std::move(*destination), data_dir);
  auto shot = co_await std::move(capturing);
  if (!shot) {
    co_return tl::unexpected(shot.error());
  }
  co_return ac::to_value(*shot);
}

}  // namespace

bool is_hex_token(std::string_view token) {
  return token.size() == 64 && base::is_hex(token);
}

framework::Converted<ControlOptions> control_options_from_value(const Value& v) {
  if (!v.is_object()) {
    return tl::unexpected(std::string("expected an object"));
  }
  const Value::Object& object = v.as_object();
  ControlOptions options;
  for (auto [key, field] :
       {std::pair{"bundleId", &options.bundle_id}, std::pair{"appVersion", &options.app_version}}) {
    auto it = object.find(key);
    if (it == object.end() || it->second.is_undefined()) {
      return tl::unexpected("`" + std::string(key) + "` is missing");
    }
    auto text = framework::to_string_arg(it->second);
    if (!text) {
      return tl::unexpected(text.error());
    }
    *field = std::move(*text);
  }
  if (auto it = object.find("token"); it != object.end() && !it->second.is_nullish()) {
    auto text = framework::to_string_arg(it->second);
    if (!text) {
      return tl::unexpected(text.error());
    }
    options.token = std::move(*text);
  }
  return options;
}

framework::ClassEntry ui_control_class() {
  using framework::async_function;
  using framework::sync_function;
  using framework::Yields;
  return {
      kClass,
      {
          async_function<>(kClass, "readPolicy", {}, read_policy_body),
          async_function<ControlPolicyInput>(kClass, "writePolicy", {"opts"}, write_policy_body),
          sync_function<FunctionRef>(kClass, "onPolicyChange", {"listener"}, on_policy_change_body),
          async_function<ControlOptions>(kClass, "startServer", {"opts"}, start_server_body),
          async_function<>(kClass, "stopServer", {}, stop_server_body, Yields::nothing),
          async_function<>(kClass, "rotateToken", {}, rotate_token_body),
          async_function<base::Json>(kClass, "updateFastStatus", {"status"},
                                     update_fast_status_body, Yields::nothing),
          sync_function<FunctionRef>(kClass, "onRequest", {"listener"}, on_request_body),
          async_function<std::uint64_t, base::Json>(kClass, "respond", {"reqId", "payload"},
                                                    respond_body, Yields::nothing),
          async_function<>(kClass, "inspectNativeTree", {}, inspect_body),
          async_function<base::Json>(kClass, "performNativeAction", {"request"}, perform_body),
          async_function<base::Json>(kClass, "startRecording", {"opts"}, start_recording_body),
          async_function<std::optional<std::string>>(kClass, "stopRecording", {"reason"},
                                                     stop_recording_body),
          async_function<>(kClass, "recordingStatus", {}, recording_status_body),
          async_function<ac::CaptureMode>(kClass, "setRecordingMode", {"mode"},
                                          set_recording_mode_body, Yields::nothing),
          async_function<ac::CaptureOptions>(kClass, "captureWindowScreenshot", {"opts"},
                                             capture_body),
      }};
}

}  // namespace quillmere::control
