#pragma once
// The player view and the window that shows it. Windows are model objects of the window
// server (frame, style, title, order, key state); the picture itself is drawn by the playback
// engine's own video output when one is configured (see PlayerSettings).
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mac/av/player.hpp"

namespace mac::av {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

namespace style {
inline constexpr std::uint32_t kTitled = 1;
inline constexpr std::uint32_t kClosable = 2;
inline constexpr std::uint32_t kMiniaturizable = 4;
inline constexpr std::uint32_t kResizable = 8;
}  // namespace style

enum class Backing { retained, nonretained, buffered };

// The size of the screen that windows are centred on.
inline constexpr Rect kScreen{0, 0, 1920, 1080};

class PlayerView {
 public:
  static std::shared_ptr<PlayerView> make();
  void set_player(std::shared_ptr<Player> player) { player_ = std::move(player); }
  const std::shared_ptr<Player>& player() const { return player_; }

 private:
  PlayerView() = default;
  std::shared_ptr<Player> player_;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  static std::shared_ptr<Window> make(Rect content, std::uint32_t style_mask, Backing backing,
                                      bool defer);

  Rect frame() const { return frame_; }
  std::uint32_t style_mask() const { return style_mask_; }
  Backing backing() const { return backing_; }
  bool deferred() const { return defer_; }

  void set_released_when_closed(bool released) { released_when_closed_ = released; }
  bool released_when_closed() const { return released_when_closed_; }

  void set_content_view(std::shared_ptr<PlayerView> view) { content_view_ = std::move(view); }
  const std::shared_ptr<PlayerView>& content_view() const { return content_view_; }

  void set_title(std::string title) { title_ = std::move(title); }
  const std::string& title() const { return title_; }

  // Moves the window to the middle of the screen.
  void center();
  // Shows the window in front of all others and makes it the key window.
  void make_key_and_order_front();
  bool is_visible() const { return visible_; }
  bool is_key() const;

  // Posts kWindowWillClose with this window as the object, then hides the window. Closing a
  // closed window does nothing.
  void close();
  // What the window's close button does: closes a closable window.
  void perform_close();

  // The visible windows, front first.
  static std::vector<std::shared_ptr<Window>> ordered_windows();

 private:
  Window(Rect content, std::uint32_t style_mask, Backing backing, bool defer)
      : frame_(content), style_mask_(style_mask), backing_(backing), defer_(defer) {}

  Rect frame_;
  std::uint32_t style_mask_;
  Backing backing_;
  bool defer_;
  bool released_when_closed_ = true;
  bool visible_ = false;
  std::shared_ptr<PlayerView> content_view_;
  std::string title_;
};

}  // namespace mac::av
