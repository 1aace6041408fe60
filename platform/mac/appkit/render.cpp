#include "platform/mac/appkit/render.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <memory>

#include "platform/mac/appkit/window.hpp"

namespace appkit {
namespace {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

Surface wrap(const Bitmap& b) {
  // cairo only reads a source surface, so dropping const here is safe.
  auto* data = const_cast<unsigned char*>(b.pixels.data());
  return Surface(
      cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, b.width, b.height, b.stride));
}

struct Painter {
  View& root;
  Rect capture;
  double scale;
  bool dark;
  cairo_t* cr;

  // A rectangle in root coordinates to device pixels (origin top left).
  Rect device(Rect r) const {
    const double y = root.flipped ? r.y - capture.y : capture.max_y() - r.max_y();
    return {(r.x - capture.x) * scale, y * scale, r.width * scale, r.height * scale};
  }

  static bool clips(const View& v) {
    return v.kind() == ViewKind::clip_view || v.clips_to_bounds.value_or(false) ||
           (v.layer && v.layer->masks_to_bounds);
  }

  void fill(Rect d, const Color& c) const {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_rectangle(cr, d.x, d.y, d.width, d.height);
    cairo_fill(cr);
  }

  void text(Rect d, const View& v) const {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("WenQuanYi Micro Hei");
    pango_font_description_set_absolute_size(font, v.font_size * scale * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, v.text.c_str(), static_cast<int>(v.text.size()));
    pango_layout_set_width(layout, static_cast<int>(d.width * PANGO_SCALE));
    const Color c = v.text_color.value_or(dark ? Color{1, 1, 1, 1} : Color{0, 0, 0, 1});
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_move_to(cr, d.x, d.y);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
  }

  void draw(View& v) const {
    if (v.hidden || v.alpha <= 0.01 || (v.layer && (v.layer->hidden || v.layer->opacity <= 0.01))) {
      return;
    }
    const Rect d = device(v.convert_rect_to(v.bounds(), &root));
    const double opacity = v.alpha * (v.layer ? v.layer->opacity : 1.0);
    cairo_save(cr);
    if (opacity < 1) {
      cairo_push_group(cr);
    }
    std::optional<Color> bg = v.background;
    if (!bg && v.layer) {
      bg = v.layer->background;
    }
    if (bg) {
      fill(d, *bg);
    }
    if (!v.text.empty()) {
      cairo_save(cr);
      cairo_rectangle(cr, d.x, d.y, d.width, d.height);
      cairo_clip(cr);
      text(d, v);
      cairo_restore(cr);
    }
    if (clips(v)) {
      cairo_rectangle(cr, d.x, d.y, d.width, d.height);
      cairo_clip(cr);
    }
    if (v.kind() != ViewKind::web_view) {
      for (const auto& child : v.subviews()) {
        draw(*child);
      }
    }
    if (opacity < 1) {
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, opacity);
    }
    cairo_restore(cr);
  }
};

}  // namespace

BitmapRef render(View& root, Rect rect, double scale, const std::string& appearance) {
  if (!(scale > 0) || !std::isfinite(rect.width * scale) || !std::isfinite(rect.height * scale)) {
    return nullptr;
  }
  auto bitmap = Bitmap::make(static_cast<int>(std::ceil(rect.width * scale)),
                             static_cast<int>(std::ceil(rect.height * scale)));
  if (!bitmap) {
    return nullptr;
  }
  Surface surface = wrap(*bitmap);
  Context cr(cairo_create(surface.get()));
  const bool dark = appearance == APPEARANCE_DARK;
  Painter painter{root, rect, scale, dark, cr.get()};
  // The window's own background, as the system draws it behind the content view.
  painter.fill({0, 0, static_cast<double>(bitmap->width), static_cast<double>(bitmap->height)},
               dark ? Color{0.12, 0.12, 0.13, 1} : Color{0.93, 0.93, 0.93, 1});
  painter.draw(root);
  cairo_surface_flush(surface.get());
  return bitmap;
}

void draw_bitmap(Bitmap& target, const Bitmap& source, Rect dest, const std::vector<Rect>& clips) {
  if (source.width <= 0 || source.height <= 0 || dest.width <= 0 || dest.height <= 0) {
    return;
  }
  Surface out = wrap(target);
  Surface in = wrap(source);
  Context cr(cairo_create(out.get()));
  for (const Rect& c : clips) {
    cairo_rectangle(cr.get(), c.x, c.y, c.width, c.height);
  }
  cairo_clip(cr.get());
  cairo_translate(cr.get(), dest.x, dest.y);
  cairo_scale(cr.get(), dest.width / source.width, dest.height / source.height);
  cairo_set_source_surface(cr.get(), in.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
  cairo_paint(cr.get());
  cairo_surface_flush(out.get());
}

BitmapRef scale_bitmap(const Bitmap& source, int width, int height) {
  auto out = Bitmap::make(width, height);
  if (!out) {
    return nullptr;
  }
  const Rect all{0, 0, static_cast<double>(width), static_cast<double>(height)};
  draw_bitmap(*out, source, all, {all});
  return out;
}

}  // namespace appkit
