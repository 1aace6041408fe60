#include "src/fake/media.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "src/events.hpp"
#include "src/fake/errors.hpp"

namespace quillmere::fake {
namespace {

using base::Json;

struct Player {
  std::vector<std::string> calls;
  Json state;  // null until a key is written
  bool session_active = false;
  bool background = false;
  bool interrupted = false;
};

struct Guarded {
  std::mutex mutex;
  Player player;  // guarded by mutex
};

Guarded& PLAYER() {
  static auto* g = new Guarded();
  return *g;
}

// The member `key` of `value`, or null when `value` is not an object or lacks it.
Json member(const Json& value, const char* key) {
  if (!value.is_object()) {
    return nullptr;
  }
  auto it = value.find(key);
  return it == value.end() ? Json() : *it;
}

Json positional(const std::vector<Json>& args, std::size_t i) {
  return i < args.size() ? args[i] : Json();
}

bool is_false(const Json& v) {
  return v.is_boolean() && !v.get<bool>();
}

// Writes one key, turning a null state into an object.
void put(Player& p, const char* key, Json value) {
  p.state[key] = std::move(value);
}

void send(const Player& p, std::string_view event, const Json& extra = Json::object()) {
  Json value = p.state.is_object() ? p.state : Json::object();
  value.update(extra);
  value["event"] = event;
  Events::try_send(media::EVENTS, std::move(value));
}

double number_or(const Json& v, double fallback) {
  return v.is_number() ? v.get<double>() : fallback;
}

base::Result<Json> start(Player& p, std::string_view action, const Json& args) {
  if (p.background && is_false(member(args, "backgroundAudio"))) {
    return base::fail(errors::kForegroundOnly);
  }
  p.session_active = action == "activateSession";
  const Json background_audio = member(args, "backgroundAudio");
  p.state = Json{
      {"sessionId", member(args, "sessionId")},
      {"playing", true},
      {"positionSec", number_or(member(args, "startAt"), 0.0)},
      {"durationSec", 120},
      {"rate", number_or(member(args, "rate"), 1.0)},
      {"backgroundAudio", background_audio.is_boolean() ? background_audio : Json(true)},
  };
  send(p, "state");
  return Json(nullptr);
}

base::Result<Json> remote_command(Player& p, const std::vector<Json>& args) {
  if (is_false(member(p.state, "backgroundAudio"))) {
    return Json(nullptr);
  }
  const Json command = positional(args, 0);
  if (command.is_string() && !p.session_active) {
    if (command == "play" || command == "pause") {
      put(p, "playing", command == "play");
    } else if (command == "seek") {
      if (args.size() < 2 || args[1].is_null()) {
        return base::fail(errors::kPosition);
      }
      put(p, "positionSec", args[1]);
    }
  }
  send(p, "remoteCommand", Json{{"command", command}});
  return Json(nullptr);
}

base::Result<Json> move_to_background(Player& p) {
  p.background = true;
  const Json background_audio = member(p.state, "backgroundAudio");
  put(p, "detached", background_audio.is_boolean() ? background_audio : Json(false));
  if (is_false(background_audio)) {
    p.interrupted = false;
    put(p, "playing", false);
  }
  send(p, "state");
  return Json(nullptr);
}

base::Result<Json> interruption_ended(Player& p) {
  if (p.interrupted) {
    const bool held_back = p.background && member(p.state, "backgroundAudio") != Json(true);
    if (!held_back) {
      put(p, "playing", true);
    }
  }
  p.interrupted = false;
  send(p, "state");
  return Json(nullptr);
}

}  // namespace

base::Result<Json> media(std::string_view action, const Json& args) {
  std::lock_guard lock(PLAYER().mutex);
  Player& p = PLAYER().player;
  p.calls.emplace_back(action);
  if (action == "play" || action == "activateSession") {
    return start(p, action, args);
  }
  if (action == "seek" || action == "setRate") {
    const char* key = action == "seek" ? "positionSec" : "rate";
    put(p, key, member(args, key));
  } else if (action == "pause") {
    put(p, "playing", false);
  } else if (action == "resume") {
    if (p.background && is_false(member(p.state, "backgroundAudio"))) {
      return base::fail(errors::kForegroundOnly);
    }
    put(p, "playing", true);
  } else if (action == "stop" || action == "deactivateSession") {
    put(p, "playing", false);
    send(p, "closed");
    return Json(nullptr);
  } else if (action == "getState" || action == "updateNowPlaying") {
    return p.state;
  } else {
    return base::fail(errors::kUnknownMediaAction);
  }
  send(p, "state");
  return Json(nullptr);
}

void Media::install() {
  std::lock_guard lock(PLAYER().mutex);
  PLAYER().player = Player{};
}

base::Result<Json> Media::call(std::string_view method, const std::vector<Json>& args) {
  std::lock_guard lock(PLAYER().mutex);
  Player& p = PLAYER().player;
  if (method == "calls") {
    return Json(p.calls);
  }
  if (method == "state") {
    return p.state;
  }
  if (method == "ended" || method == "error" || method == "closed") {
    put(p, "playing", false);
    send(p, method);
    return Json(nullptr);
  }
  if (method == "progress") {
    if (positional(args, 0).is_null()) {
      return base::fail(errors::kPosition);
    }
    put(p, "positionSec", args[0]);
    send(p, "progress");
    return Json(nullptr);
  }
  if (method == "background") {
    return move_to_background(p);
  }
  if (method == "foreground") {
    p.background = false;
    put(p, "detached", false);
    send(p, "state");
    return Json(nullptr);
  }
  if (method == "remoteCommand") {
    return remote_command(p, args);
  }
  if (method == "interruptionBegan") {
    const Json playing = member(p.state, "playing");
    p.interrupted = playing.is_boolean() && playing.get<bool>();
    put(p, "playing", false);
    send(p, "state");
    return Json(nullptr);
  }
  if (method == "interruptionEnded") {
    return interruption_ended(p);
  }
  return base::fail(errors::kUnknownMediaEvent);
}

}  // namespace quillmere::fake
