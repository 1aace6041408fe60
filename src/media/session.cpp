#include "src/media/session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/dispatch/queue.hpp"
#include "platform/mac/av/frameworks.hpp"
#include "src/events.hpp"
#include "src/media/errors.hpp"
#include "src/media/media_time.hpp"

namespace quillmere::apple_media {
namespace {

namespace av = mac::av;
using base::Json;
using namespace std::chrono_literals;

constexpr av::Rect kVideoContent{0, 0, 800, 450};
constexpr std::uint32_t kVideoStyle = av::style::kTitled | av::style::kClosable |
                                      av::style::kMiniaturizable | av::style::kResizable;  // 15

base::Status need_class(std::string_view name) {
  if (av::lookup_class(name) == nullptr) {
    return base::fail(media::errors::kMediaUnavailable, std::string(name) + " missing");
  }
  return {};
}

void schedule_tick(std::uint64_t id) {
  dispatch::main_queue().after(1s, [id] { tick(id); });
}

double number_or(const Json& info, const char* key, double fallback) {
  auto it = info.find(key);
  return it != info.end() && it->is_number() ? it->get<double>() : fallback;
}

// Takes the current session with `id` out of CURRENT, or null when another (or none) is current.
std::unique_ptr<Session> take_if_current(std::uint64_t id) {
  auto& cur = current();
  if (!cur || cur->id() != id) {
    return nullptr;
  }
  return std::move(cur);
}

void on_notice(std::uint64_t id, Notice notice) {
  if (notice == Notice::time_jumped) {
    auto& cur = current();
    if (cur && cur->id() == id) {
      cur->emit("state", Json{{"seeked", true}});
    }
    return;
  }
  std::unique_ptr<Session> gone = take_if_current(id);
  if (!gone) {
    return;  // a notification of a replaced session
  }
  gone->emit(notice == Notice::ended ? "ended" : notice == Notice::failed ? "error" : "closed");
}

}  // namespace

std::unique_ptr<Session>& current() {
  static auto* cell = new std::unique_ptr<Session>();
  return *cell;
}

float player_rate(double rate) {
  constexpr double kMax = std::numeric_limits<float>::max();
  return std::isnan(rate) ? std::numeric_limits<float>::quiet_NaN()
                          : static_cast<float>(std::clamp(rate, -kMax, kMax));
}

Session::Session(std::uint64_t id, Json info, double rate)
    : id_(id), info_(std::move(info)), rate_(rate) {}

Session::~Session() {
  if (player_) {
    player_->pause();
  }
  for (av::ObserverToken token : observers_) {
    av::NotificationCenter::default_center().remove_observer(token);
  }
  if (auto window = std::move(window_)) {
    window->close();
  }
}

base::Result<std::shared_ptr<av::Player>> Session::make_player(const Json& req) {
  const Json& url = req.contains("url") ? req["url"] : Json();
  if (!url.is_string()) {
    return base::fail(media::errors::kInvalidUrl);
  }
  std::optional<av::Url> parsed;
  if (req.contains("isLocalFile") && req["isLocalFile"] == true) {
    parsed = av::Url::file(url.get<std::string>());
  } else if (!(parsed = av::Url::parse(url.get<std::string>()))) {
    return base::fail(media::errors::kInvalidUrl);
  }
  auto headers = req.find("headers");
  if (headers != req.end() && headers->is_object() && !headers->empty()) {
    av::HeaderFields fields;
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) {
        return base::fail(media::errors::kInvalidHeaders);
      }
      fields[name] = value.get<std::string>();
    }
    for (const char* cls : {"AVURLAsset", "AVPlayerItem", "AVPlayer"}) {
      if (auto ok = need_class(cls); !ok) {
        return tl::unexpected(ok.error());
      }
    }
    auto asset =
        av::UrlAsset::make(*parsed, {{std::string(av::kURLAssetHTTPHeaderFieldsKey), fields}});
    return av::Player::make(av::PlayerItem::make(asset));
  }
  if (auto ok = need_class("AVPlayer"); !ok) {
    return tl::unexpected(ok.error());
  }
  return av::Player::make(*parsed);
}

base::Status Session::start(const Json& req) {
  auto player = make_player(req);
  if (!player) {
    return tl::unexpected(player.error());
  }
  const void* item = (*player)->current_item().get();
  observe(av::kPlayerItemDidPlayToEndTime, item, Notice::ended);
  observe(av::kPlayerItemTimeJumped, item, Notice::time_jumped);
  observe(av::kPlayerItemFailedToPlayToEndTime, item, Notice::failed);
  const bool video_ui = !(req.contains("showVideoUi") && req["showVideoUi"] == false);
  if (req.contains("kind") && req["kind"] == "video" && video_ui) {
    if (auto opened = video(*player); !opened) {
      return opened;
    }
  }
  player_ = std::move(*player);
  const double start_at = number_or(req, "startAt", 0);
  if (start_at > 0) {
    seek(start_at);
  }
  player_->set_rate(player_rate(rate_));
  playing_ = true;
  schedule_tick(id_);
  return {};
}

base::Status Session::video(const std::shared_ptr<av::Player>& player) {
  if (auto ok = need_class("AVPlayerView"); !ok) {
    return ok;
  }
  if (auto ok = need_class("NSWindow"); !ok) {
    return ok;
  }
  auto view = av::PlayerView::make();
  view->set_player(player);
  auto window = av::Window::make(kVideoContent, kVideoStyle, av::Backing::buffered, false);
  window->set_released_when_closed(false);
  window->set_content_view(view);
  auto title = info_.find("title");
  window->set_title(title != info_.end() && title->is_string() ? title->get<std::string>() : "");
  window->center();
  window->make_key_and_order_front();
  observe(av::kWindowWillClose, window.get(), Notice::closed);
  window_ = std::move(window);
  return {};
}

void Session::observe(std::string_view name, const void* object, Notice notice) {
  const std::uint64_t id = id_;
  observers_.push_back(av::NotificationCenter::default_center().add_observer(
      name, object,
      [id, notice] { dispatch::main_queue().async([id, notice] { on_notice(id, notice); }); }));
}

Json Session::snapshot() const {
  const auto session_id = info_.find("sessionId");
  const auto playing = info_.find("playing");
  Json s = {
      {"sessionId", session_id != info_.end() ? *session_id : Json()},
      {"rate", rate_},
      {"positionSec", number_or(info_, "positionSec", 0)},
      {"durationSec", number_or(info_, "durationSec", 0)},
      {"playing", playing != info_.end() && playing->is_boolean() && playing->get<bool>()},
  };
  if (player_) {
    s["positionSec"] = time_to_seconds(player_->current_time());
    s["playing"] = player_->rate() > 0;
    if (auto item = player_->current_item()) {
      s["durationSec"] = time_to_seconds(item->duration());
    }
  }
  return s;
}

void Session::emit(std::string_view event, const Json& extra) const {
  Json value = snapshot();
  value.update(extra);
  value["event"] = event;
  if (event == "error") {
    value["code"] = std::string(media::errors::kPlaybackFailed);
  }
  Events::try_send(media::EVENTS, std::move(value));
}

void Session::seek(double seconds) {
  if (player_) {
    player_->seek(seconds_to_time(seconds));
  }
}

void Session::playing(bool on) {
  if (!player_) {
    return;
  }
  if (on) {
    player_->set_rate(player_rate(rate_));
  } else {
    player_->pause();
  }
}

void Session::step() {
  const double r = player_->rate();
  if (r > 0) {
    rate_ = r;
    if (!playing_) {
      playing_ = true;
      emit("state");
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!last_progress_ || now - *last_progress_ >= 1s) {
      last_progress_ = now;
      emit("progress");
    }
  } else if (playing_) {
    playing_ = false;
    emit("state");
  }
}

void tick(std::uint64_t id) {
  auto& cur = current();
  if (!cur || cur->id() != id || !cur->player()) {
    return;
  }
  auto item = cur->player()->current_item();
  if (item && item->status() == av::ItemStatus::failed) {
    std::unique_ptr<Session> gone = std::move(cur);
    gone->emit("error");
    return;
  }
  cur->step();
  schedule_tick(id);
}

}  // namespace quillmere::apple_media
