#include "platform/mac/appkit/view.hpp"

#include <algorithm>

#include "platform/mac/appkit/window.hpp"

namespace appkit {
namespace {

bool super_flipped(const View& v) {
  return v.superview() != nullptr && v.superview()->flipped;
}

// One level up: from the view's own coordinates to its superview's (or the window's).
Point to_super(const View& v, Point p) {
  const Point b = v.bounds_origin;
  Point out{v.frame.x + (p.x - b.x), 0};
  if (v.flipped == super_flipped(v)) {
    out.y = v.frame.y + (p.y - b.y);
  } else {
    out.y = v.frame.y + v.frame.height - (p.y - b.y);
  }
  return out;
}

Point from_super(const View& v, Point p) {
  const Point b = v.bounds_origin;
  Point out{b.x + (p.x - v.frame.x), 0};
  if (v.flipped == super_flipped(v)) {
    out.y = b.y + (p.y - v.frame.y);
  } else {
    out.y = b.y + v.frame.height - (p.y - v.frame.y);
  }
  return out;
}

Point to_window(const View* v, Point p) {
  for (; v != nullptr; v = v->superview()) {
    p = to_super(*v, p);
  }
  return p;
}

Point from_window(const View* v, Point p) {
  if (v == nullptr) {
    return p;
  }
  return from_super(*v, from_window(v->superview(), p));
}

Rect from_corners(Point a, Point b) {
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(a.x - b.x), std::abs(a.y - b.y)};
}

}  // namespace

View::View(ViewKind kind, Rect f) : frame(f), kind_(kind) {
  if (kind == ViewKind::clip_view) {
    clips_to_bounds = true;
  }
}

void View::add_subview(const std::shared_ptr<View>& child) {
  child->remove_from_superview();
  child->superview_ = this;
  subviews_.push_back(child);
}

void View::remove_from_superview() {
  if (superview_ == nullptr) {
    return;
  }
  auto keep = shared_from_this();
  auto& siblings = superview_->subviews_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), keep), siblings.end());
  superview_ = nullptr;
}

Window* View::window() const {
  const View* v = this;
  while (v->superview_ != nullptr) {
    v = v->superview_;
  }
  return v->window_;
}

bool View::is_descendant_of(const View* ancestor) const {
  for (const View* v = this; v != nullptr; v = v->superview_) {
    if (v == ancestor) {
      return true;
    }
  }
  return false;
}

void View::sort_subviews(const std::function<bool(const View&, const View&)>& less) {
  std::stable_sort(subviews_.begin(), subviews_.end(),
                   [&](const ViewRef& a, const ViewRef& b) { return less(*a, *b); });
}

void View::set_subviews(std::vector<std::shared_ptr<View>> order) {
  subviews_ = std::move(order);
}

Point View::convert_point_to(Point p, const View* to) const {
  return from_window(to, to_window(this, p));
}

Point View::convert_point_from(Point p, const View* from) const {
  return from_window(this, to_window(from, p));
}

Rect View::convert_rect_to(Rect r, const View* to) const {
  return from_corners(convert_point_to({r.x, r.y}, to),
                      convert_point_to({r.max_x(), r.max_y()}, to));
}

Rect View::convert_rect_from(Rect r, const View* from) const {
  return from_corners(convert_point_from({r.x, r.y}, from),
                      convert_point_from({r.max_x(), r.max_y()}, from));
}

View* View::hit_test(Point in_superview) {
  if (hidden || alpha <= 0.01 || !frame.contains(in_superview)) {
    return nullptr;
  }
  if (captures_hits) {
    return this;
  }
  const Point local = from_super(*this, in_superview);
  // Topmost first: later subviews are drawn above earlier ones.
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (View* hit = (*it)->hit_test(local)) {
      return hit;
    }
  }
  return ignores_hits ? nullptr : this;
}

void View::layout_subtree_if_needed() {
  if (layout) {
    layout(*this);
  }
  for (const auto& child : subviews_) {
    child->layout_subtree_if_needed();
  }
}

void View::set_accessibility_value(AxObject value) {
  ax_value = std::move(value);
  if (value_changed) {
    value_changed(*this);
  }
}

View& View::set_ax_identifier(std::string id) {
  ax_identifier = AxObject(std::move(id));
  return *this;
}

View& View::set_role(std::string role) {
  ax_role = AxObject(std::move(role));
  return *this;
}

ViewRef make_scroll_view(Rect frame, const ViewRef& document) {
  auto scroll = std::make_shared<View>(ViewKind::scroll_view, frame);
  auto clip = std::make_shared<View>(ViewKind::clip_view, Rect{0, 0, frame.width, frame.height});
  clip->flipped = document->flipped;
  clip->add_subview(document);
  scroll->add_subview(clip);
  return scroll;
}

View* scroll_content_view(const View& scroll_view) {
  for (const auto& child : scroll_view.subviews()) {
    if (child->kind() == ViewKind::clip_view) {
      return child.get();
    }
  }
  return nullptr;
}

View* clip_document_view(const View& clip_view) {
  return clip_view.subviews().empty() ? nullptr : clip_view.subviews().front().get();
}

namespace {

double reveal(double start, double length, double visible_start, double visible_length) {
  if (start < visible_start || length > visible_length) {
    return start;
  }
  if (start + length > visible_start + visible_length) {
    return start + length - visible_length;
  }
  return visible_start;
}

}  // namespace

void scroll_rect_to_visible(View& view, Rect rect) {
  View* clip = view.superview();
  while (clip != nullptr && clip->kind() != ViewKind::clip_view) {
    clip = clip->superview();
  }
  if (clip == nullptr) {
    return;
  }
  const Rect r = view.convert_rect_to(rect, clip);
  const Rect b = clip->bounds();
  Point origin{reveal(r.x, r.width, b.x, b.width), reveal(r.y, r.height, b.y, b.height)};
  if (const View* doc = clip_document_view(*clip)) {
    const Rect d = doc->frame;
    origin.x = std::clamp(origin.x, d.x, d.x + std::max(d.width - b.width, 0.0));
    origin.y = std::clamp(origin.y, d.y, d.y + std::max(d.height - b.height, 0.0));
  }
  clip->bounds_origin = origin;
}

}  // namespace appkit
