#include "platform/mac/av/player.hpp"

#include <mpv/client.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/mac/av/notification_center.hpp"

namespace mac::av {
namespace {

constexpr std::uint64_t kEofReached = 1;
constexpr std::uint64_t kDuration = 2;
// The engine refuses speeds outside this range.
constexpr double kMinSpeed = 0.01;
constexpr double kMaxSpeed = 100.0;
constexpr std::int32_t kTimeScale = 1'000'000;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

struct SettingsCell {
  std::mutex mutex;
  PlayerSettings settings;  // guarded by mutex
  SettingsCell() {
    settings.audio_output = env_or("QM_AV_AUDIO_OUTPUT", "auto");
    settings.video_output = env_or("QM_AV_VIDEO_OUTPUT", "auto");
    if (const char* ca = std::getenv("QM_AV_TLS_CA_FILE"); ca != nullptr && *ca != '\0') {
      settings.tls_ca_file = ca;
    }
  }
};

SettingsCell& settings_cell() {
  static auto* cell = new SettingsCell();
  return *cell;
}

// Header lines travel to the HTTP layer joined by CRLF, so a field must not contain one.
bool safe_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Time seconds_time(double sec) {
  const double clamped = std::clamp(std::isnan(sec) ? 0.0 : sec, 0.0, 9.0e12);
  return Time::make(std::llround(clamped * kTimeScale), kTimeScale);
}

}  // namespace

PlayerSettings player_settings() {
  std::lock_guard lock(settings_cell().mutex);
  return settings_cell().settings;
}

void set_player_settings(PlayerSettings settings) {
  std::lock_guard lock(settings_cell().mutex);
  settings_cell().settings = std::move(settings);
}

std::shared_ptr<UrlAsset> UrlAsset::make(Url url, AssetOptions options) {
  return std::shared_ptr<UrlAsset>(new UrlAsset(std::move(url), std::move(options)));
}

HeaderFields UrlAsset::http_header_fields() const {
  auto it = options_.find(kURLAssetHTTPHeaderFieldsKey);
  return it == options_.end() ? HeaderFields{} : it->second;
}

std::shared_ptr<PlayerItem> PlayerItem::make(std::shared_ptr<UrlAsset> asset) {
  return std::shared_ptr<PlayerItem>(new PlayerItem(std::move(asset)));
}

ItemStatus PlayerItem::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

Time PlayerItem::duration() const {
  std::lock_guard lock(mutex_);
  if (status_ != ItemStatus::ready_to_play || !duration_sec_) {
    return Time::indefinite();
  }
  return seconds_time(*duration_sec_);
}

std::optional<std::string> PlayerItem::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void PlayerItem::set_ready(std::optional<double> duration_sec) {
  std::lock_guard lock(mutex_);
  status_ = ItemStatus::ready_to_play;
  if (duration_sec) {
    duration_sec_ = duration_sec;
  }
}

void PlayerItem::set_duration(std::optional<double> duration_sec) {
  std::lock_guard lock(mutex_);
  duration_sec_ = duration_sec;
}

void PlayerItem::set_failed(std::string why) {
  std::lock_guard lock(mutex_);
  status_ = ItemStatus::failed;
  error_ = std::move(why);
}

// The libmpv side of a player: one engine handle per player (so per-asset options such as the
// header fields apply to it alone) and one thread that waits for its events.
struct Player::Engine {
  std::shared_ptr<PlayerItem> item;
  mpv_handle* mpv = nullptr;
  std::thread events;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;
  float rate = 0;                      // guarded by mutex
  bool loaded = false;                 // guarded by mutex
  bool failed = false;                 // guarded by mutex
  std::optional<double> pending_seek;  // guarded by mutex
  int seeks_in_flight = 0;             // guarded by mutex

  explicit Engine(std::shared_ptr<PlayerItem> i) : item(std::move(i)) {}

  ~Engine() {
    if (events.joinable()) {
      stopping = true;
      mpv_wakeup(mpv);
      events.join();
    }
    if (mpv != nullptr) {
      mpv_terminate_destroy(mpv);
    }
  }

  void end_with_failure(std::string why) {
    {
      std::lock_guard lock(mutex);
      failed = true;
      rate = 0;
    }
    item->set_failed(std::move(why));
  }

  bool configure(const PlayerSettings& s);
  bool set_headers(const HeaderFields& fields);
  void open();
  void run();
  void on_event(const mpv_event& ev);
  void on_end_file(const mpv_event_end_file& end);
  void on_property(const mpv_event_property& prop);
  void send_seek(double sec);  // mutex held
  void post(std::string_view name) { NotificationCenter::default_center().post(name, item.get()); }
};

bool Player::Engine::configure(const PlayerSettings& s) {
  const std::pair<const char*, std::string> options[] = {
      {"ao", s.audio_output},
      {"vo", s.video_output},
      // Stay on the last frame at the end instead of unloading, as the item does.
      {"keep-open", "yes"},
      {"idle", "yes"},
      {"pause", "yes"},
      // Nothing from the user's engine configuration, no scripts and no helper programs.
      {"config", "no"},
      {"load-scripts", "no"},
      {"ytdl", "no"},
      {"osc", "no"},
      {"terminal", "no"},
      {"input-default-bindings", "no"},
      {"input-vo-keyboard", "no"},
      // The engine's default is not to verify certificates.
      {"tls-verify", "yes"},
  };
  for (const auto& [name, value] : options) {
    if (mpv_set_option_string(mpv, name, value.c_str()) < 0) {
      return false;
    }
  }
  if (s.tls_ca_file && mpv_set_option_string(mpv, "tls-ca-file", s.tls_ca_file->c_str()) < 0) {
    return false;
  }
  return true;
}

bool Player::Engine::set_headers(const HeaderFields& fields) {
  if (fields.empty()) {
    return true;
  }
  // A list node, so that commas inside values need no escaping.
  std::vector<std::string> lines;
  for (const auto& [name, value] : fields) {
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value) ||
        name.find(':') != std::string::npos) {
      return false;
    }
    lines.push_back(name + ": " + value);
  }
  std::vector<mpv_node> nodes(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    nodes[i].format = MPV_FORMAT_STRING;
    nodes[i].u.string = lines[i].data();
  }
  mpv_node_list list{static_cast<int>(nodes.size()), nodes.data(), nullptr};
  mpv_node node;
  node.format = MPV_FORMAT_NODE_ARRAY;
  node.u.list = &list;
  return mpv_set_option(mpv, "http-header-fields", MPV_FORMAT_NODE, &node) >= 0;
}

void Player::Engine::open() {
  mpv = mpv_create();
  if (mpv == nullptr) {
    end_with_failure("the playback engine could not be created");
    return;
  }
  if (!configure(player_settings())) {
    end_with_failure("the playback engine refused its settings");
    return;
  }
  if (!set_headers(item->asset()->http_header_fields())) {
    end_with_failure("invalid HTTP header field");
    return;
  }
  if (mpv_initialize(mpv) < 0) {
    end_with_failure("the playback engine could not start");
    return;
  }
  mpv_observe_property(mpv, kEofReached, "eof-reached", MPV_FORMAT_FLAG);
  mpv_observe_property(mpv, kDuration, "duration", MPV_FORMAT_DOUBLE);
  const std::string& location = item->asset()->url().location();
  const char* cmd[] = {"loadfile", location.c_str(), "replace", nullptr};
  if (mpv_command(mpv, cmd) < 0) {
    end_with_failure("the media could not be opened");
    return;
  }
  events = std::thread([this] { run(); });
}

void Player::Engine::run() {
  while (!stopping) {
    const mpv_event* ev = mpv_wait_event(mpv, -1);
    if (ev->event_id == MPV_EVENT_SHUTDOWN) {
      return;
    }
    if (!stopping) {
      on_event(*ev);
    }
  }
}

void Player::Engine::on_event(const mpv_event& ev) {
  switch (ev.event_id) {
    case MPV_EVENT_FILE_LOADED: {
      double duration = 0;
      const bool known = mpv_get_property(mpv, "duration", MPV_FORMAT_DOUBLE, &duration) >= 0;
      item->set_ready(known ? std::optional<double>(duration) : std::nullopt);
      std::lock_guard lock(mutex);
      loaded = true;
      if (pending_seek) {
        send_seek(*pending_seek);
        pending_seek.reset();
      }
      return;
    }
    case MPV_EVENT_PLAYBACK_RESTART: {
      bool jumped = false;
      {
        std::lock_guard lock(mutex);
        jumped = seeks_in_flight > 0;
        seeks_in_flight = 0;  // the engine may merge several seeks into one restart
      }
      if (jumped) {
        post(kPlayerItemTimeJumped);
      }
      return;
    }
    case MPV_EVENT_END_FILE:
      on_end_file(*static_cast<const mpv_event_end_file*>(ev.data));
      return;
    case MPV_EVENT_PROPERTY_CHANGE:
      on_property(*static_cast<const mpv_event_property*>(ev.data));
      return;
    default:
      return;
  }
}

void Player::Engine::on_end_file(const mpv_event_end_file& end) {
  const bool error = end.reason == MPV_END_FILE_REASON_ERROR;
  bool was_loaded = false;
  {
    std::lock_guard lock(mutex);
    was_loaded = loaded;
    // An end before the media opened (no playable stream) is a failure too.
    if (!error && (loaded || end.reason != MPV_END_FILE_REASON_EOF)) {
      return;
    }
  }
  end_with_failure(error ? mpv_error_string(end.error) : "no playable stream");
  if (was_loaded) {
    post(kPlayerItemFailedToPlayToEndTime);
  }
}

void Player::Engine::on_property(const mpv_event_property& prop) {
  if (std::string_view(prop.name) == "duration") {
    if (prop.format == MPV_FORMAT_DOUBLE) {
      item->set_duration(*static_cast<const double*>(prop.data));
    } else {
      item->set_duration(std::nullopt);
    }
    return;
  }
  if (std::string_view(prop.name) == "eof-reached" && prop.format == MPV_FORMAT_FLAG &&
      *static_cast<const int*>(prop.data) != 0) {
    {
      std::lock_guard lock(mutex);
      if (failed) {
        return;
      }
      rate = 0;
    }
    post(kPlayerItemDidPlayToEndTime);
  }
}

void Player::Engine::send_seek(double sec) {
  char target[64];
  std::snprintf(target, sizeof target, "%.6f", sec);
  const char* cmd[] = {"seek", target, "absolute+exact", nullptr};
  if (mpv_command(mpv, cmd) >= 0) {
    ++seeks_in_flight;
  }
}

Player::Player(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

Player::~Player() = default;

std::shared_ptr<Player> Player::make(std::shared_ptr<PlayerItem> item) {
  auto engine = std::make_unique<Engine>(std::move(item));
  engine->open();
  return std::shared_ptr<Player>(new Player(std::move(engine)));
}

std::shared_ptr<Player> Player::make(const Url& url) {
  return make(PlayerItem::make(UrlAsset::make(url)));
}

std::shared_ptr<PlayerItem> Player::current_item() const {
  return engine_->item;
}

float Player::rate() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->rate;
}

void Player::set_rate(float rate) {
  if (!(rate > 0)) {
    pause();
    return;
  }
  std::lock_guard lock(engine_->mutex);
  if (engine_->failed || engine_->mpv == nullptr) {
    return;
  }
  engine_->rate = rate;
  double speed = std::clamp(static_cast<double>(rate), kMinSpeed, kMaxSpeed);
  int no = 0;
  mpv_set_property(engine_->mpv, "speed", MPV_FORMAT_DOUBLE, &speed);
  mpv_set_property(engine_->mpv, "pause", MPV_FORMAT_FLAG, &no);
}

void Player::pause() {
  std::lock_guard lock(engine_->mutex);
  engine_->rate = 0;
  if (engine_->mpv != nullptr && !engine_->failed) {
    int yes = 1;
    mpv_set_property(engine_->mpv, "pause", MPV_FORMAT_FLAG, &yes);
  }
}

Time Player::current_time() const {
  std::lock_guard lock(engine_->mutex);
  if (!engine_->loaded || engine_->failed) {
    return engine_->pending_seek ? seconds_time(*engine_->pending_seek) : Time::zero();
  }
  double pos = 0;
  if (mpv_get_property(engine_->mpv, "time-pos", MPV_FORMAT_DOUBLE, &pos) < 0) {
    return Time::zero();
  }
  return seconds_time(pos);
}

void Player::seek(Time time) {
  const std::uint32_t not_finite =
      Time::kPositiveInfinity | Time::kNegativeInfinity | Time::kIndefinite;
  if ((time.flags & Time::kValid) == 0 || (time.flags & not_finite) != 0 || time.timescale <= 0) {
    return;
  }
  const double sec = std::max(static_cast<double>(time.value), 0.0) / time.timescale;
  std::lock_guard lock(engine_->mutex);
  if (engine_->failed || engine_->mpv == nullptr) {
    return;
  }
  if (!engine_->loaded) {
    engine_->pending_seek = sec;
    return;
  }
  engine_->send_seek(sec);
}

}  // namespace mac::av
