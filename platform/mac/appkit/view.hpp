#pragma once
// The view model that the application's UI fills: a tree of views with frames in their
// superview's coordinates, accessibility properties and the few behaviours that inspection,
// actions and capture use. Main thread only (dispatch::main_queue()).
//
// An unset optional property means the view does not answer that accessibility question.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/mac/appkit/bitmap.hpp"
#include "platform/mac/appkit/geometry.hpp"

namespace appkit {

class Window;

enum class ViewKind {
  plain,
  framework,  // the application framework's own view class
  text_field,
  text_view,
  clip_view,    // clips its document; its bounds origin is the scroll position
  scroll_view,  // first subview is its clip view
  web_view,
};

struct Color {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 1;
};

struct Layer {
  bool hidden = false;
  double opacity = 1;
  double z = 0;
  bool masks_to_bounds = false;
  std::optional<Color> background;
  bool has_contents = false;
};

// What an accessibility getter hands out: nothing, a text, a number (booleans included), or
// some other object (an attributed text, an image).
struct AxNumber {
  double value = 0;
  bool boolean = false;
};
struct AxOther {};
using AxObject = std::variant<std::monostate, std::string, AxNumber, AxOther>;

enum class EventType { left_mouse_down = 1, left_mouse_up = 2, scroll_wheel = 22 };

struct Event {
  EventType type = EventType::left_mouse_down;
  Point location;  // window coordinates (origin bottom left); global for scroll events
  int click_count = 0;
  double pressure = 0;
  double timestamp = 0;
  int window_number = 0;
  double delta_y = 0;  // pixel units
  double delta_x = 0;
};

// A web view's snapshot reply: an image, or null on failure.
using SnapshotReply = std::function<void(BitmapRef)>;
// source: rectangle in the web view's own coordinates; width: the snapshot's width in points
// when it is to be scaled down.
using SnapshotHandler =
    std::function<void(Rect source, std::optional<double> width, SnapshotReply)>;

class View : public std::enable_shared_from_this<View> {
 public:
  explicit View(ViewKind kind = ViewKind::plain, Rect frame = {});
  virtual ~View() = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  ViewKind kind() const { return kind_; }

  // Tree. A view has at most one superview; adding moves it.
  void add_subview(const std::shared_ptr<View>& child);
  void remove_from_superview();
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  View* superview() const { return superview_; }
  Window* window() const;
  // True for the view itself and for every view below `ancestor`.
  bool is_descendant_of(const View* ancestor) const;
  // Stable re-sort; `less` is a strict weak order.
  void sort_subviews(const std::function<bool(const View&, const View&)>& less);
  void set_subviews(std::vector<std::shared_ptr<View>> order);

  // Geometry. bounds() = (bounds_origin, frame size) in the view's own coordinates.
  Rect frame;
  Point bounds_origin;
  bool flipped = false;
  Rect bounds() const { return {bounds_origin.x, bounds_origin.y, frame.width, frame.height}; }
  // `to`/`from` null means window coordinates.
  Point convert_point_to(Point p, const View* to) const;
  Point convert_point_from(Point p, const View* from) const;
  Rect convert_rect_to(Rect r, const View* to) const;
  Rect convert_rect_from(Rect r, const View* from) const;
  // The deepest visible view under a point given in the superview's coordinates, or null.
  View* hit_test(Point in_superview);
  std::function<void(View&)> layout;  // run by layout_subtree_if_needed
  void layout_subtree_if_needed();

  bool hidden = false;
  double alpha = 1;
  bool opaque = false;
  bool ignores_hits = false;   // answers no hit itself (its subviews still may)
  bool captures_hits = false;  // answers every hit inside it, without asking its subviews
  std::optional<bool> clips_to_bounds;
  std::optional<Layer> layer;

  // Accessibility.
  std::optional<AxObject> ax_identifier;
  std::optional<std::string> identifier;  // the user-interface item identifier
  std::optional<AxObject> ax_role;
  std::optional<AxObject> ax_subrole;
  std::optional<AxObject> ax_label;
  std::optional<AxObject> ax_title;
  std::optional<AxObject> ax_value;
  std::optional<bool> ax_enabled;
  std::optional<bool> ax_focused;
  std::optional<bool> ax_selected;
  std::optional<bool> ax_expanded;
  bool value_settable = false;
  // What an accessibility client's value change does: stores the value, then tells the view's
  // owner through `value_changed` (as a control sends its action).
  void set_accessibility_value(AxObject value);
  std::function<void(View&)> value_changed;
  // A press handler makes the view answer accessibilityPerformPress; press_allowed is
  // isAccessibilitySelectorAllowed: for it.
  std::function<bool()> on_press;
  bool press_allowed = true;
  // Framework scroll containers: the scroll bars' values (null: no bar).
  std::optional<double> vertical_bar;
  std::optional<double> horizontal_bar;

  // Events handed straight to the view by its window (mouse) or by an action (scroll wheel).
  std::function<void(const Event&)> on_mouse_down;
  std::function<void(const Event&)> on_mouse_up;
  std::function<void(const Event&)> on_scroll_wheel;
  bool accepts_first_responder = false;

  // Drawing.
  std::optional<Color> background;
  std::string text;
  std::optional<Color> text_color;
  double font_size = 13;

  // Web views.
  std::optional<std::string> title;
  std::optional<std::string> url;
  SnapshotHandler snapshot;  // unset: the page is drawn as its background colour

  // Convenience setters for text-valued accessibility properties.
  View& set_ax_identifier(std::string id);
  View& set_role(std::string role);

 private:
  friend class Window;
  ViewKind kind_;
  View* superview_ = nullptr;  // the superview owns this view
  Window* window_ = nullptr;   // set on a window's content view
  std::vector<std::shared_ptr<View>> subviews_;
};

using ViewRef = std::shared_ptr<View>;

// A scroll view of `frame` whose clip view holds `document`.
ViewRef make_scroll_view(Rect frame, const ViewRef& document);
// The clip view of a scroll view and the document view of a clip view (null when missing).
View* scroll_content_view(const View& scroll_view);
View* clip_document_view(const View& clip_view);
// Moves the nearest enclosing clip views so that `rect` (in the view's coordinates) shows.
void scroll_rect_to_visible(View& view, Rect rect);

}  // namespace appkit
