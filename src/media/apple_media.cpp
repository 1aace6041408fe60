#include "src/media/apple_media.hpp"

#include <dlfcn.h>

#include <atomic>

#include "platform/mac/av/frameworks.hpp"
#include "src/media/errors.hpp"
#include "src/media/session.hpp"

namespace quillmere::apple_media {
namespace {

using base::Json;
namespace errors = media::errors;

// NEXT: the id of the next session.
std::atomic<std::uint64_t> NEXT{1};

// The play request without what the player alone needs.
Json info_of(const Json& req) {
  Json info = req;
  for (const char* key : {"url", "headers", "artworkUrl"}) {
    info.erase(key);
  }
  return info;
}

double rate_of(const Json& req) {
  auto it = req.find("rate");
  if (it != req.end() && it->is_number()) {
    const double r = it->get<double>();
    if (r > 0 && r <= 4) {
      return r;
    }
  }
  return 1;
}

base::Result<Json> play(const Json& args) {
  if (!loaded()) {
    return base::fail(errors::kMediaUnavailable, "media frameworks not loaded");
  }
  if (!args.is_object()) {
    return base::fail(errors::kInvalidRequest);
  }
  current().reset();  // the earlier playback ends without an event
  auto session = std::make_unique<Session>(NEXT.fetch_add(1), info_of(args), rate_of(args));
  if (auto started = session->start(args); !started) {
    return tl::unexpected(started.error());
  }
  session->emit("state");
  current() = std::move(session);
  return Json(nullptr);
}

base::Result<Json> close_current() {
  if (std::unique_ptr<Session> gone = std::move(current())) {
    gone->emit("closed");
  }
  return Json(nullptr);
}

base::Result<Json> seek(Session& s, const Json& args) {
  if (!args.is_object() || !args.contains("positionSec") || !args["positionSec"].is_number()) {
    return base::fail(errors::kBadPosition);
  }
  s.seek(args["positionSec"].get<double>());
  s.emit("state");
  return Json(nullptr);
}

base::Result<Json> set_rate(Session& s, const Json& args) {
  if (!args.is_object() || !args.contains("rate") || !args["rate"].is_number()) {
    return base::fail(errors::kBadRate);
  }
  s.set_rate(args["rate"].get<double>());
  if (s.snapshot()["playing"] == true) {
    s.playing(true);
  }
  s.emit("state");
  return Json(nullptr);
}

base::Result<Json> update_now_playing(Session& s, const Json& args) {
  if (!args.is_object()) {
    return base::fail(errors::kBadInfo);
  }
  for (const auto& [key, value] : args.items()) {
    s.info()[key] = value;
  }
  if (args.contains("rate") && args["rate"].is_number()) {
    s.set_rate(args["rate"].get<double>());
  }
  s.emit("state");
  return Json(nullptr);
}

base::Result<Json> pause_or_resume(Session& s, bool on) {
  s.playing(on);
  s.set_playing(on);
  s.emit("state");
  return Json(nullptr);
}

base::Result<Json> with_session(std::string_view action, const Json& args) {
  auto& cur = current();
  if (!cur) {
    return base::fail(errors::kNoSession);
  }
  if (action == "seek") {
    return seek(*cur, args);
  }
  if (action == "pause" || action == "resume") {
    return pause_or_resume(*cur, action == "resume");
  }
  if (action == "setRate") {
    return set_rate(*cur, args);
  }
  return update_now_playing(*cur, args);
}

}  // namespace

bool loaded() {
  static const bool LOADED = [] {
    constexpr int kMode = RTLD_LAZY | RTLD_LOCAL;
    return mac::av::open_framework(mac::av::kAVFoundationPath, kMode) != nullptr &&
           mac::av::open_framework(mac::av::kAVKitPath, kMode) != nullptr;
  }();
  return LOADED;
}

std::optional<std::uint64_t> current_session_id() {
  const auto& cur = current();
  return cur ? std::optional<std::uint64_t>(cur->id()) : std::nullopt;
}

base::Result<Json> run(std::string_view action, const Json& args) {
  if (action == "play") {
    return play(args);
  }
  if (action == "activateSession") {
    if (!loaded()) {
      return base::fail(errors::kMediaUnavailable, "media frameworks not loaded");
    }
    return base::fail(args.is_object() ? errors::kUnsupported : errors::kInvalidRequest);
  }
  if (action == "stop" || action == "deactivateSession") {
    return close_current();
  }
  if (action == "getState") {
    const auto& cur = current();
    return cur ? cur->snapshot() : Json{{"playing", false}};
  }
  if (action == "seek" || action == "pause" || action == "resume" || action == "setRate" ||
      action == "updateNowPlaying") {
    return with_session(action, args);
  }
  return base::fail(errors::kInvalidRequest, "unknown media action");
}

}  // namespace quillmere::apple_media
