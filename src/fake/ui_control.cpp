#include "src/fake/ui_control.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/utf8.hpp"
#include "src/control/requests.hpp"
#include "src/control/time.hpp"
#include "src/events.hpp"
#include "src/fake/errors.hpp"
#include "src/fake/switch.hpp"

namespace quillmere::fake {
namespace {

using control::policy::ControlPolicy;

const std::string kDigest(64, 'a');

struct ControlState {
  std::vector<base::Json> policy_writes;
  std::vector<std::string> calls;
  std::vector<base::Json> responses;
  std::vector<base::Json> native_actions;
  std::optional<control::ControlInstance> server;
  std::optional<std::string> last_heartbeat_at;
  std::optional<std::string> fail_screenshot;
  std::optional<std::string> fail_recording;
  base::Json policy = nullptr;
  base::Json native_tree = nullptr;
  base::Json fast_status = nullptr;
  std::optional<base::Json> recording;
  std::optional<base::Json> last_finished;
  std::optional<base::Json> last_error;
  std::map<std::uint64_t, control::AliveFlag> pending;
  std::uint64_t next_id = 0;

  std::uint64_t next() { return ++next_id; }

  base::Json ping() const {
    return {{"pid", static_cast<std::uint32_t>(::getpid())},
            {"engineAlive", control::requests().has_listener()},
            {"lastHeartbeatAt", last_heartbeat_at ? base::Json(*last_heartbeat_at) : nullptr},
            {"status", fast_status}};
  }

  base::Json recording_status() const {
    base::Json status = recording ? *recording : base::Json{{"recording", false}};
    if (last_finished) {
      status["lastFinished"] = *last_finished;
    }
    if (last_error) {
      status["lastError"] = *last_error;
    }
    return status;
  }

  base::Result<base::Json> finish_recording(std::string_view reason) {
    if (!recording) {
      return base::fail(errors::kNotRecording);
    }
    base::Json finished = std::move(*recording);
    recording.reset();
    if (fail_recording) {
      const std::string code = std::exchange(fail_recording, std::nullopt).value();
      last_error =
          control::recording_failure(finished.value("recordingId", base::Json(nullptr)), code);
      return base::fail(base::Error{code});
    }
    finished["recording"] = false;
    finished["sha256"] = kDigest;
    finished["bytes"] = 1024;
    finished["stopReason"] = std::string(reason);
    last_finished = finished;
    return finished;
  }

  void abandon_pending() {
    for (auto& [id, alive] : pending) {
      alive->store(false);
    }
    pending.clear();
  }
};

struct Guarded {
  std::mutex mutex;    // taken before the request channel's and the policy listeners' locks
  ControlState state;  // guarded by mutex
};

Guarded& UI() {
  static auto* g = new Guarded();
  return *g;
}

std::string fake_token(std::uint64_t n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(n));
  return text;
}

base::Json arg(const std::vector<base::Json>& args, std::size_t i) {
  return i < args.size() ? args[i] : base::Json(nullptr);
}

// A non-negative JSON integer, however the caller's JSON typed it.
std::optional<std::uint64_t> unsigned_arg(const base::Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>();
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// Even, at least 2, from a non-negative floating value.
std::uint64_t even_pixels(double v) {
  const auto n = static_cast<std::uint64_t>(std::max(0.0, v));
  return std::max<std::uint64_t>(2, n - n % 2);
}

struct Logical {
  double w = 800;
  double h = 600;
};

Logical logical_of(const std::optional<apple_control::CaptureRect>& rect) {
  return rect ? Logical{rect->width, rect->height} : Logical{};
}

base::Result<base::Json> inject(ControlState& s, const base::Json& request) {
  if (!s.server) {
    return base::fail(errors::kControlDisabled);
  }
  const base::Json given = request.is_object() ? request : base::Json::object();
  const std::optional<std::uint64_t> wanted = unsigned_arg(given.value("reqId", base::Json()));
  const std::uint64_t id = wanted ? *wanted : s.next();
  if (s.pending.size() >= 8 || s.pending.contains(id)) {
    return base::fail(errors::kBusy);
  }
  if (!given.contains("method") || !given["method"].is_string()) {
    return base::fail(errors::kInvalidParams);
  }
  const base::Json actor = given.value("actor", base::Json());
  const auto peer = unsigned_arg(given.value("peerPid", base::Json()));
  base::Json object = {{"reqId", id},
                       {"method", given["method"]},
                       {"params", given.value("params", base::Json(nullptr))},
                       {"actor", actor.is_string() ? actor : base::Json("test")},
                       {"peerPid", peer ? *peer : 1}};
  auto alive = std::make_shared<std::atomic<bool>>(true);
  if (auto code = control::requests().send(std::move(object), alive)) {
    return base::fail(base::Error{*code});
  }
  s.pending.emplace(id, std::move(alive));
  return base::Json(id);
}

base::Result<base::Json> advance(ControlState& s, const std::vector<base::Json>& args) {
  if (!s.recording) {
    return base::fail(errors::kNotRecording);
  }
  base::Json& rec = *s.recording;
  const std::uint64_t max_seconds = rec.value("maxSeconds", std::uint64_t{0});
  const std::uint64_t duration = rec.value("durationMs", std::uint64_t{0});
  const std::uint64_t fps = rec.value("targetFps", std::uint64_t{0});
  const std::optional<std::uint64_t> elapsed = unsigned_arg(arg(args, 0));
  if (!elapsed) {
    return base::fail(errors::kInvalidParams);
  }
  const std::uint64_t total = duration + *elapsed;
  const std::uint64_t cap = max_seconds * 1000;
  const std::uint64_t d = std::min(total, cap);
  const std::optional<std::uint64_t> given_frames = unsigned_arg(arg(args, 1));
  const std::uint64_t frames =
      std::max<std::uint64_t>(1, given_frames ? *given_frames : d * fps / 1000);
  rec["durationMs"] = d;
  rec["frames"] = frames;
  rec["actualFps"] = d == 0 ? 0.0 : static_cast<double>(frames) * 1000.0 / static_cast<double>(d);
  if (total >= cap) {
    if (auto finished = s.finish_recording("max_seconds"); !finished) {
      return tl::unexpected(finished.error());
    }
  }
  return s.recording_status();
}

base::Json state_of(const ControlState& s) {
  return {{"running", s.server.has_value()},
          {"token", s.server ? base::Json(s.server->token) : nullptr},
          {"pending", s.pending.size()},
          {"status", s.fast_status},
          {"lastHeartbeatAt", s.last_heartbeat_at ? base::Json(*s.last_heartbeat_at) : nullptr}};
}

base::Result<base::Json> act(ControlState& s, std::string_view method,
                             const std::vector<base::Json>& args) {
  const base::Json first = arg(args, 0);
  if (method == "calls")
    return base::Json(s.calls);
  if (method == "state")
    return state_of(s);
  if (method == "policy")
    return s.policy;
  if (method == "fastPing")
    return s.ping();
  if (method == "responses")
    return base::Json(s.responses);
  if (method == "policyWrites")
    return base::Json(s.policy_writes);
  if (method == "nativeActions")
    return base::Json(s.native_actions);
  if (method == "recordingStatus")
    return s.recording_status();
  if (method == "injectRequest")
    return inject(s, first);
  if (method == "advanceRecording")
    return advance(s, args);
  if (method == "setPolicy") {
    s.policy = first;
    (void)Events::try_send(control::policy::POLICY_EVENTS, first);
  } else if (method == "nativeTree") {
    s.native_tree = first;
  } else if (method == "failRecording") {
    s.fail_recording = first.is_string() ? std::optional(first.get<std::string>()) : std::nullopt;
  } else if (method == "failScreenshot") {
    if (first.is_boolean() && !first.get<bool>()) {
      s.fail_screenshot.reset();
    } else {
      s.fail_screenshot = first.is_string() ? first.get<std::string>() : "internal_error";
    }
  } else {
    return base::fail(errors::kUnknownFakeAction);
  }
  return base::Json(nullptr);
}

}  // namespace

void Control::install() {
  ENABLED.store(true);
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  g.state.abandon_pending();
  g.state = ControlState();
  control::requests().reset();
  Events::clear(control::policy::POLICY_EVENTS);
}

base::Result<base::Json> Control::call(std::string_view method,
                                       const std::vector<base::Json>& args) {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  return act(g.state, method, args);
}

std::optional<ControlPolicy> Control::read_policy() {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  auto policy = control::policy::from_json(g.state.policy);
  if (!policy || !policy->valid()) {
    return std::nullopt;
  }
  return *policy;
}

void Control::write_policy(const ControlPolicy& policy) {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  g.state.policy = control::policy::serialize(policy);
  g.state.policy_writes.push_back(g.state.policy);
}

control::ControlInstance Control::start(const control::ControlOptions& options) {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  ControlState& s = g.state;
  s.calls.push_back("startServer");
  if (s.server) {
    return *s.server;
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  control::ControlInstance instance;
  instance.pid = pid;
  instance.sock_path = "/headless/ctl-" + std::to_string(pid) + ".sock";
  instance.meta_path = "/headless/instance-" + std::to_string(pid) + ".json";
  instance.token = options.token ? *options.token : fake_token(s.next());
  s.server = instance;
  s.fast_status = base::Json::object();
  s.last_heartbeat_at.reset();
  return instance;
}

void Control::stop() {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  ControlState& s = g.state;
  (void)s.finish_recording("control_stopped");
  s.calls.push_back("stopServer");
  s.server.reset();
  s.abandon_pending();
}

base::Result<std::string> Control::rotate() {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  ControlState& s = g.state;
  s.calls.push_back("rotateToken");
  std::string fresh = fake_token(s.next());
  if (!s.server) {
    return base::fail(errors::kControlDisabled);
  }
  if (fresh == s.server->token) {
    fresh = fake_token(s.next());
  }
  s.server->token = fresh;
  return fresh;
}

base::Status Control::update(base::Json status) {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  ControlState& s = g.state;
  s.calls.push_back("updateFastStatus");
  if (!s.server) {
    return base::fail(errors::kControlDisabled);
  }
  s.fast_status = std::move(status);
  s.last_heartbeat_at = control::timestamp();
  return {};
}

void Control::respond(std::uint64_t req_id, base::Json payload) {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  ControlState& s = g.state;
  s.calls.push_back("respond");
  auto it = s.pending.find(req_id);
  if (it == s.pending.end()) {
    return;
  }
  it->second->store(false);
  s.pending.erase(it);
  s.responses.push_back({{"reqId", req_id}, {"payload", std::move(payload)}});
}

base::Json Control::inspect() {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  ControlState& s = g.state;
  s.calls.push_back("inspectNativeTree");
  base::Json nodes = base::Json::array();
  if (s.native_tree.is_array()) {
    nodes = s.native_tree;
  } else if (s.native_tree.is_object() && s.native_tree.contains("nodes") &&
             s.native_tree["nodes"].is_array()) {
    nodes = s.native_tree["nodes"];
  }
  return {{"nodes", std::move(nodes)}, {"headless", true}};
}

base::Json Control::perform(base::Json request) {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  g.state.calls.push_back("performNativeAction");
  g.state.native_actions.push_back(std::move(request));
  return {{"ok", true}};
}

base::Result<base::Json> Control::start_recording(const apple_control::RecordOptions& options) {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  ControlState& s = g.state;
  s.calls.push_back("startRecording");
  if (s.recording) {
    return base::fail(errors::kAlreadyRecording);
  }
  if (s.fail_recording) {
    return base::fail(base::Error{std::exchange(s.fail_recording, std::nullopt).value()});
  }
  const std::string id = std::to_string(s.next());
  const Logical l = logical_of(options.rect);
  const double p = std::min(2 * l.w, static_cast<double>(options.max_width));
  const std::uint64_t pw = even_pixels(p);
  const std::uint64_t ph = l.w > 0 ? even_pixels(l.h * p / l.w) : 2;
  const std::string path = options.out_path ? *options.out_path
                                            : "/headless/.config/quillmere/ui-control/recordings/"
                                              "rec-" +
                                                  id + ".mp4";
  base::Json status = {
      {"recording", true},
      {"recordingId", id},
      {"path", path},
      {"mode", apple_control::mode_text(options.mode)},
      {"targetFps", options.fps},
      {"maxSeconds", options.max_seconds},
      {"pixelSize", {{"width", pw}, {"height", ph}}},
      {"logicalSize", {{"width", l.w}, {"height", l.h}}},
      {"scaleFactor", 2},
      {"codec", "h264"},
      {"startedAt", control::timestamp()},
      {"frames", 1},
      {"droppedFrames", 0},
      {"durationMs", 1},
      {"actualFps", static_cast<double>(options.fps)},
  };
  s.last_error.reset();
  s.recording = status;
  return status;
}

base::Result<base::Json> Control::stop_recording(std::string_view reason) {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  g.state.calls.push_back("stopRecording");
  return g.state.finish_recording(reason);
}

base::Json Control::recording_status() {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  g.state.calls.push_back("recordingStatus");
  return g.state.recording_status();
}

base::Result<apple_control::Screenshot> Control::capture(
    const apple_control::CaptureOptions& options, const std::string& destination) {
  Guarded& g = UI();
  std::lock_guard lock(g.mutex);
  ControlState& s = g.state;
  s.calls.push_back("captureWindowScreenshot");
  if (s.fail_screenshot) {
    return base::fail(base::Error{*s.fail_screenshot});
  }
  const Logical l = logical_of(options.rect);
  const double pw = options.max_width ? std::min<double>(*options.max_width, 2 * l.w) : 2 * l.w;
  const double ph = l.w > 0 ? std::max(1.0, std::round(l.h * pw / l.w)) : 1.0;
  apple_control::Screenshot shot;
  shot.path = base::replace_invalid_utf8(destination);
  shot.sha256 = kDigest;
  shot.logical_size = {l.w, l.h};
  shot.pixel_size = {pw, ph};
  shot.scale_factor = 2;
  return shot;
}

}  // namespace quillmere::fake
