#include "src/media/media.hpp"

#include <string>

#include "src/events.hpp"
#include "src/fake/media.hpp"
#include "src/fake/switch.hpp"
#include "src/main_queue.hpp"
#include "src/media/apple_media.hpp"
#include "src/on_event.hpp"

namespace quillmere::media {
namespace {

using base::Json;
using framework::AsyncBody;
using framework::SystemServices;
using framework::Value;

constexpr const char* kClass = "BackgroundMedia";

// `args` lives in the caller's frame, which awaits this at once.
AsyncBody routed(std::string_view action, const Json& args) {
  auto answer = co_await run(action, args);
  if (!answer) {
    co_return tl::unexpected(answer.error());
  }
  co_return Value::from_json(*answer);
}

AsyncBody play(SystemServices services, Json req) {
  auto checked = check_play(std::move(req), services.data_dir);
  if (!checked) {
    co_return tl::unexpected(checked.error());
  }
  auto answer = co_await routed("play", *checked);
  co_return answer;
}

AsyncBody seek(SystemServices, double position_sec) {
  auto position = check_position(position_sec);
  if (!position) {
    co_return tl::unexpected(position.error());
  }
  const Json args = {{"positionSec", *position}};
  auto answer = co_await routed("seek", args);
  co_return answer;
}

AsyncBody set_rate(SystemServices, double rate) {
  if (auto ok = check_rate(rate); !ok) {
    co_return tl::unexpected(ok.error());
  }
  const Json args = {{"rate", rate}};
  auto answer = co_await routed("setRate", args);
  co_return answer;
}

// The functions whose JSON argument is routed unchecked.
template <const char* Action>
AsyncBody with_info(SystemServices, Json info) {
  auto answer = co_await routed(Action, info);
  co_return answer;
}

// The functions without arguments route a JSON null.
template <const char* Action>
AsyncBody without_args(SystemServices) {
  const Json none = nullptr;
  auto answer = co_await routed(Action, none);
  co_return answer;
}

constexpr char kPause[] = "pause";
constexpr char kResume[] = "resume";
constexpr char kStop[] = "stop";
constexpr char kGetState[] = "getState";
constexpr char kActivateSession[] = "activateSession";
constexpr char kUpdateNowPlaying[] = "updateNowPlaying";
constexpr char kDeactivateSession[] = "deactivateSession";

// The player's step on the main queue, or the fake's answer.
using Backend = asio::awaitable<base::Result<Json>> (*)(std::string_view action, const Json& args);

asio::awaitable<base::Result<Json>> run_real(std::string_view action, const Json& args) {
  auto work = [action = std::string(action), args] { return apple_media::run(action, args); };
  auto answer = co_await main_queue<Json>(std::move(work));
  co_return answer;
}

asio::awaitable<base::Result<Json>> run_headless(std::string_view action, const Json& args) {
  co_return fake::media(action, args);
}

constexpr Backend kReal = run_real;
constexpr Backend kHeadless = run_headless;

}  // namespace

asio::awaitable<base::Result<Json>> run(std::string_view action, const Json& args) {
  // Picked on every call: a fake can be installed while the process runs.
  auto running = fake::pick(kReal, kHeadless)(action, args);
  co_return co_await std::move(running);
}

framework::ClassEntry background_media_class() {
  using framework::async_function;
  return {kClass,
          {async_function<Json>(kClass, "play", {"req"}, play),
           async_function<>(kClass, "pause", {}, without_args<kPause>),
           async_function<>(kClass, "resume", {}, without_args<kResume>),
           async_function<double>(kClass, "seek", {"positionSec"}, seek),
           async_function<double>(kClass, "setRate", {"rate"}, set_rate),
           async_function<>(kClass, "stop", {}, without_args<kStop>),
           async_function<>(kClass, "getState", {}, without_args<kGetState>),
           async_function<Json>(kClass, "activateSession", {"info"}, with_info<kActivateSession>),
           async_function<Json>(kClass, "updateNowPlaying", {"info"}, with_info<kUpdateNowPlaying>),
           async_function<>(kClass, "deactivateSession", {}, without_args<kDeactivateSession>),
           on_event_function(kClass, EVENTS)}};
}

}  // namespace quillmere::media
