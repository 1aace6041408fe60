#pragma once
// A floating, non-activating panel: an override-redirect X11 window that the window manager
// never focuses, drawn with cairo and pango. It holds labels and buttons at fixed frames on a
// rounded, bordered layer, can be dragged by its background, and tells a move delegate where a
// drag put it (the delegate may set the origin back).
//
// Main thread only: every call, and every action and delegate call, happens on the main
// queue. A thread of the panel's own only watches the X connection and posts the handling of
// its events to the main queue.
//
// Coordinates are X root pixels with y downwards; frames inside the panel are relative to its
// top-left corner.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mac::panel {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Colour {
  double red = 0, green = 0, blue = 0, alpha = 1;
  friend bool operator==(const Colour&, const Colour&) = default;
};

struct LayerStyle {
  Colour background{0, 0, 0, 0};
  double corner_radius = 0;
  double border_width = 0;
  Colour border{1, 1, 1, 1};
};

// An ARGB32 picture of the panel, row-major, width x height.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
};

class Panel {
 public:
  // A hidden panel at `frame` on the X server `display_name` ($DISPLAY when empty), with
  // `title` as its window name and "quillmere-banner" as its class. Null when the server
  // cannot be reached.
  static std::unique_ptr<Panel> create(const std::string& display_name, Rect frame,
                                       const std::string& title);
  // Closes the window.
  virtual ~Panel() = default;

  virtual void set_layer_style(const LayerStyle& style) = 0;
  // Returns the label's index.
  virtual int add_label(const std::string& text, Rect frame) = 0;
  virtual void set_label_text(int label, const std::string& text) = 0;
  virtual void set_label_colour(int label, Colour colour) = 0;
  virtual void set_label_font(int label, bool bold, double size) = 0;
  // `action` runs once per click released inside the button.
  virtual void add_button(const std::string& title, Rect frame, std::function<void()> action) = 0;
  // Called with the new frame after every drag step.
  virtual void set_move_delegate(std::function<void(Rect frame)> delegate) = 0;

  virtual void set_origin(double x, double y) = 0;
  virtual Rect frame() const = 0;
  // Shows the panel above other windows.
  virtual void order_front() = 0;

  // The texts drawn by the last paint, in drawing order.
  virtual std::vector<std::string> drawn_texts() const = 0;
  // The panel as it paints now.
  virtual Image render() const = 0;
};

}  // namespace mac::panel
