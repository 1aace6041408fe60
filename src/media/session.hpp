#pragma once
// The playback session: the one native player the background media class drives, with its
// optional video window, its notification observers, its state snapshot and its events on
// `media::EVENTS`. Everything here runs on the main thread only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/mac/av/notification_center.hpp"
#include "platform/mac/av/player.hpp"
#include "platform/mac/av/window.hpp"

namespace quillmere::apple_media {

// What a notification observer of a session stands for.
enum class Notice { ended, failed, closed, time_jumped };

class Session {
 public:
  // A session that has not started; `id` only tells its notifications and ticks apart.
  Session(std::uint64_t id, base::Json info, double rate);
  // Ends the session: pauses the player, removes every observer, then closes the window
  // (which, its observer gone, sends no "closed" event).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Builds the player for the play request `req` ("url" already resolved; "isLocalFile",
  // "headers", "kind", "showVideoUi", "startAt"), opens the video window when asked, and
  // starts playing; schedules the first tick one second later. Fails with "invalid_url",
  // "invalid_headers" or "media_unavailable"; a failed session is then ended by its owner.
  [[nodiscard]] base::Status start(const base::Json& req);
  // Opens the 800 × 450 video window showing `player`. Fails with "media_unavailable".
  [[nodiscard]] base::Status video(const std::shared_ptr<mac::av::Player>& player);
  // Registers an observer whose notification posts a task that acts on this session only
  // while it is current.
  void observe(std::string_view name, const void* object, Notice notice);

  base::Json snapshot() const;
  // Sends the snapshot plus "event" (and "code" for "error", and `extra`'s members).
  void emit(std::string_view event, const base::Json& extra = base::Json::object()) const;
  // Seeks to `seconds` as media time at timescale 600; nothing without a player.
  void seek(double seconds);
  // On: the player's rate := the session's rate; off: pauses. Nothing without a player.
  void playing(bool on);

  std::uint64_t id() const { return id_; }
  base::Json& info() { return info_; }
  double rate() const { return rate_; }
  void set_rate(double rate) { rate_ = rate; }
  bool is_playing() const { return playing_; }
  void set_playing(bool on) { playing_ = on; }
  const std::shared_ptr<mac::av::Player>& player() const { return player_; }
  const std::shared_ptr<mac::av::Window>& window() const { return window_; }

  // The once-a-second step (see `tick`), for the current session with this id.
  void step();

 private:
  base::Result<std::shared_ptr<mac::av::Player>> make_player(const base::Json& req);

  std::uint64_t id_;
  base::Json info_;
  double rate_;
  bool playing_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_progress_;
  std::shared_ptr<mac::av::Player> player_;
  std::shared_ptr<mac::av::Window> window_;
  std::vector<mac::av::ObserverToken> observers_;
};

// CURRENT: the current playback, if any. Main thread only.
std::unique_ptr<Session>& current();

// The progress step for session `id`: does nothing (and ends the tick chain) unless that
// session is current and has a player; reports a failed item as "error" and ends the session;
// otherwise follows the player's rate ("state" when it starts or stops moving, "progress" at
// most once a second while it moves) and schedules the next tick one second later.
void tick(std::uint64_t id);

// The player's rate for a session rate: saturated to the 32-bit range (NaN stays NaN, which
// the player treats as a pause).
float player_rate(double rate);

}  // namespace quillmere::apple_media
