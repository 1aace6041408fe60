#pragma once
// A media player with one item, backed by libmpv: URL assets (optionally with HTTP header
// fields), player items with a status and a duration, and a player with a rate, a current time,
// seeking and pausing. Playback does not start until the rate is set above 0.
//
//   auto asset = UrlAsset::make(*Url::parse("https://example.test/a.m4a"),
//                               {{kURLAssetHTTPHeaderFieldsKey, {{"X-Token", "t"}}}});
//   auto player = Player::make(PlayerItem::make(asset));
//   player->seek(Time::make(600, 600));  // 1 s
//   player->set_rate(1.0f);              // plays
//
// Notifications (see notification_center.hpp), posted with the item as the object:
// kPlayerItemDidPlayToEndTime when the end is reached, kPlayerItemTimeJumped when a seek
// completed, kPlayerItemFailedToPlayToEndTime when playback that had started fails. An item
// that cannot be opened at all turns `failed` without a notification.
//
// Threads: every member may be called from any thread. Each player owns one thread that
// receives the engine's events; destroying a player joins it.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mac/av/time.hpp"
#include "platform/mac/av/url.hpp"

namespace mac::av {

// Process-wide playback settings, read when a player is created. The defaults come from the
// environment: QM_AV_AUDIO_OUTPUT, QM_AV_VIDEO_OUTPUT (libmpv's "ao" and "vo" names, "auto"
// when unset) and QM_AV_TLS_CA_FILE.
struct PlayerSettings {
  std::string audio_output = "auto";  // "null" plays with no sound device, in real time
  std::string video_output = "auto";  // "null" decodes video without showing it
  // PEM CA certificates trusted for https instead of the system store (for test servers).
  // Certificates and host names are always verified.
  std::optional<std::filesystem::path> tls_ca_file;
};

PlayerSettings player_settings();
void set_player_settings(PlayerSettings settings);

using HeaderFields = std::map<std::string, std::string>;

// The options key whose value is the HTTP header fields sent with every request of the asset.
inline constexpr std::string_view kURLAssetHTTPHeaderFieldsKey = "AVURLAssetHTTPHeaderFieldsKey";
using AssetOptions = std::map<std::string, HeaderFields, std::less<>>;

class UrlAsset {
 public:
  static std::shared_ptr<UrlAsset> make(Url url, AssetOptions options = {});

  const Url& url() const { return url_; }
  // The header fields of kURLAssetHTTPHeaderFieldsKey; empty without that option.
  HeaderFields http_header_fields() const;

 private:
  UrlAsset(Url url, AssetOptions options) : url_(std::move(url)), options_(std::move(options)) {}

  Url url_;
  AssetOptions options_;
};

enum class ItemStatus { unknown, ready_to_play, failed };

class PlayerItem {
 public:
  static std::shared_ptr<PlayerItem> make(std::shared_ptr<UrlAsset> asset);

  const std::shared_ptr<UrlAsset>& asset() const { return asset_; }
  ItemStatus status() const;
  // Indefinite until the media is open, and for media without a known end (live streams).
  Time duration() const;
  // Why the item failed; absent unless `status()` is failed.
  std::optional<std::string> error() const;

 private:
  friend class Player;
  explicit PlayerItem(std::shared_ptr<UrlAsset> asset) : asset_(std::move(asset)) {}

  void set_ready(std::optional<double> duration_sec);
  void set_duration(std::optional<double> duration_sec);
  void set_failed(std::string why);

  std::shared_ptr<UrlAsset> asset_;
  mutable std::mutex mutex_;
  ItemStatus status_ = ItemStatus::unknown;  // guarded by mutex_
  std::optional<double> duration_sec_;       // guarded by mutex_
  std::optional<std::string> error_;         // guarded by mutex_
};

class Player {
 public:
  // A player that starts opening `item` at once, paused. An item can belong to one player.
  static std::shared_ptr<Player> make(std::shared_ptr<PlayerItem> item);
  // The same with an item made from `url` without options.
  static std::shared_ptr<Player> make(const Url& url);

  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  std::shared_ptr<PlayerItem> current_item() const;

  // 0 while paused (also after the end was reached or the item failed), else the rate set.
  float rate() const;
  // A rate above 0 plays at that speed (limited to the engine's range 0.01 to 100); 0, a
  // negative rate or NaN pauses. Ignored once the item failed.
  void set_rate(float rate);
  void pause();

  // The playback position; zero before the media is open (or the pending seek target).
  Time current_time() const;
  // Seeks exactly to `time` (before the media is open: once it is). An invalid, infinite or
  // indefinite time, or one with a timescale of 0 or below, is ignored.
  void seek(Time time);

 private:
  struct Engine;
  explicit Player(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

}  // namespace mac::av
