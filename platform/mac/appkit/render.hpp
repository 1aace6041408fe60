#pragma once
// Draws a view tree with cairo and pango. Main thread only.

#include <string>

#include "platform/mac/appkit/view.hpp"

namespace appkit {

// Draws `root`'s tree for `rect` (root coordinates) into a new bitmap of
// ceil(rect size * scale) pixels, back to front in subviews order. Web views show only their
// background: their pages are composed by the caller. Null when the size is unusable.
BitmapRef render(View& root, Rect rect, double scale, const std::string& appearance);

// Draws `source` scaled into `dest` (device pixels) of `target`, clipped to `clips`.
void draw_bitmap(Bitmap& target, const Bitmap& source, Rect dest, const std::vector<Rect>& clips);

// Scales `source` to width x height (bilinear); null on a bad size.
BitmapRef scale_bitmap(const Bitmap& source, int width, int height);

}  // namespace appkit
