#pragma once
// Points and rectangles of the view model, in points (64-bit floats).

#include <algorithm>

namespace appkit {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  bool contains(Point p) const { return p.x >= x && p.x < max_x() && p.y >= y && p.y < max_y(); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Larger origin on each axis, smaller far edge, size floored at 0.
inline Rect intersect(const Rect& a, const Rect& b) {
  Rect r;
  r.x = std::max(a.x, b.x);
  r.y = std::max(a.y, b.y);
  r.width = std::max(0.0, std::min(a.max_x(), b.max_x()) - r.x);
  r.height = std::max(0.0, std::min(a.max_y(), b.max_y()) - r.y);
  return r;
}

}  // namespace appkit
