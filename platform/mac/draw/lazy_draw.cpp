// The drawing and text-layout libraries are opened by the first window or panel that draws,
// not at process start (see platform/base/lazy_library.hpp): with the font and shaping
// libraries behind them they are a dozen and a half libraries that most runs never draw with.
// The text-layout library's handle reaches the drawing library it depends on.
#include <cairo-xlib.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include "platform/base/lazy_library.hpp"

namespace {

constinit base::LazyLibrary draw(QM_DRAW_SONAME);

}  // namespace

extern "C" {

// ---- surfaces and devices ----

cairo_surface_t* cairo_image_surface_create(cairo_format_t format, int width, int height) {
  return QM_LAZY_CALL(draw, cairo_image_surface_create)(format, width, height);
}
cairo_surface_t* cairo_image_surface_create_for_data(unsigned char* data, cairo_format_t format,
                                                     int width, int height, int stride) {
  return QM_LAZY_CALL(draw, cairo_image_surface_create_for_data)(data, format, width, height,
                                                                 stride);
}
unsigned char* cairo_image_surface_get_data(cairo_surface_t* surface) {
  return QM_LAZY_CALL(draw, cairo_image_surface_get_data)(surface);
}
int cairo_image_surface_get_stride(cairo_surface_t* surface) {
  return QM_LAZY_CALL(draw, cairo_image_surface_get_stride)(surface);
}
int cairo_format_stride_for_width(cairo_format_t format, int width) {
  return QM_LAZY_CALL(draw, cairo_format_stride_for_width)(format, width);
}
cairo_surface_t* cairo_xlib_surface_create(Display* display, Drawable drawable, Visual* visual,
                                           int width, int height) {
  return QM_LAZY_CALL(draw, cairo_xlib_surface_create)(display, drawable, visual, width, height);
}
void cairo_xlib_surface_set_size(cairo_surface_t* surface, int width, int height) {
  QM_LAZY_CALL(draw, cairo_xlib_surface_set_size)(surface, width, height);
}
void cairo_surface_flush(cairo_surface_t* surface) {
  QM_LAZY_CALL(draw, cairo_surface_flush)(surface);
}
void cairo_surface_destroy(cairo_surface_t* surface) {
  QM_LAZY_CALL(draw, cairo_surface_destroy)(surface);
}
cairo_device_t* cairo_surface_get_device(cairo_surface_t* surface) {
  return QM_LAZY_CALL(draw, cairo_surface_get_device)(surface);
}
cairo_device_t* cairo_device_reference(cairo_device_t* device) {
  return QM_LAZY_CALL(draw, cairo_device_reference)(device);
}
void cairo_device_finish(cairo_device_t* device) {
  QM_LAZY_CALL(draw, cairo_device_finish)(device);
}
void cairo_device_destroy(cairo_device_t* device) {
  QM_LAZY_CALL(draw, cairo_device_destroy)(device);
}

// ---- contexts ----

cairo_t* cairo_create(cairo_surface_t* target) {
  return QM_LAZY_CALL(draw, cairo_create)(target);
}
void cairo_destroy(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_destroy)(cr);
}
void cairo_save(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_save)(cr);
}
void cairo_restore(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_restore)(cr);
}
void cairo_push_group(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_push_group)(cr);
}
void cairo_pop_group_to_source(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_pop_group_to_source)(cr);
}
void cairo_translate(cairo_t* cr, double tx, double ty) {
  QM_LAZY_CALL(draw, cairo_translate)(cr, tx, ty);
}
void cairo_scale(cairo_t* cr, double sx, double sy) {
  QM_LAZY_CALL(draw, cairo_scale)(cr, sx, sy);
}
void cairo_set_operator(cairo_t* cr, cairo_operator_t op) {
  QM_LAZY_CALL(draw, cairo_set_operator)(cr, op);
}
void cairo_set_line_width(cairo_t* cr, double width) {
  QM_LAZY_CALL(draw, cairo_set_line_width)(cr, width);
}
void cairo_set_source_rgb(cairo_t* cr, double red, double green, double blue) {
  QM_LAZY_CALL(draw, cairo_set_source_rgb)(cr, red, green, blue);
}
void cairo_set_source_rgba(cairo_t* cr, double red, double green, double blue, double alpha) {
  QM_LAZY_CALL(draw, cairo_set_source_rgba)(cr, red, green, blue, alpha);
}
void cairo_set_source_surface(cairo_t* cr, cairo_surface_t* surface, double x, double y) {
  QM_LAZY_CALL(draw, cairo_set_source_surface)(cr, surface, x, y);
}
cairo_pattern_t* cairo_get_source(cairo_t* cr) {
  return QM_LAZY_CALL(draw, cairo_get_source)(cr);
}
void cairo_pattern_set_filter(cairo_pattern_t* pattern, cairo_filter_t filter) {
  QM_LAZY_CALL(draw, cairo_pattern_set_filter)(pattern, filter);
}

// ---- paths and painting ----

void cairo_new_path(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_new_path)(cr);
}
void cairo_new_sub_path(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_new_sub_path)(cr);
}
void cairo_close_path(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_close_path)(cr);
}
void cairo_move_to(cairo_t* cr, double x, double y) {
  QM_LAZY_CALL(draw, cairo_move_to)(cr, x, y);
}
void cairo_arc(cairo_t* cr, double xc, double yc, double radius, double angle1, double angle2) {
  QM_LAZY_CALL(draw, cairo_arc)(cr, xc, yc, radius, angle1, angle2);
}
void cairo_rectangle(cairo_t* cr, double x, double y, double width, double height) {
  QM_LAZY_CALL(draw, cairo_rectangle)(cr, x, y, width, height);
}
void cairo_clip(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_clip)(cr);
}
void cairo_fill(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_fill)(cr);
}
void cairo_fill_preserve(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_fill_preserve)(cr);
}
void cairo_stroke(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_stroke)(cr);
}
void cairo_paint(cairo_t* cr) {
  QM_LAZY_CALL(draw, cairo_paint)(cr);
}
void cairo_paint_with_alpha(cairo_t* cr, double alpha) {
  QM_LAZY_CALL(draw, cairo_paint_with_alpha)(cr, alpha);
}

// ---- text ----

PangoFontDescription* pango_font_description_new(void) {
  return QM_LAZY_CALL(draw, pango_font_description_new)();
}
PangoFontDescription* pango_font_description_from_string(const char* str) {
  return QM_LAZY_CALL(draw, pango_font_description_from_string)(str);
}
void pango_font_description_free(PangoFontDescription* desc) {
  QM_LAZY_CALL(draw, pango_font_description_free)(desc);
}
void pango_font_description_set_family(PangoFontDescription* desc, const char* family) {
  QM_LAZY_CALL(draw, pango_font_description_set_family)(desc, family);
}
void pango_font_description_set_weight(PangoFontDescription* desc, PangoWeight weight) {
  QM_LAZY_CALL(draw, pango_font_description_set_weight)(desc, weight);
}
void pango_font_description_set_absolute_size(PangoFontDescription* desc, double size) {
  QM_LAZY_CALL(draw, pango_font_description_set_absolute_size)(desc, size);
}
PangoLayout* pango_cairo_create_layout(cairo_t* cr) {
  return QM_LAZY_CALL(draw, pango_cairo_create_layout)(cr);
}
void pango_cairo_show_layout(cairo_t* cr, PangoLayout* layout) {
  QM_LAZY_CALL(draw, pango_cairo_show_layout)(cr, layout);
}
void pango_layout_set_text(PangoLayout* layout, const char* text, int length) {
  QM_LAZY_CALL(draw, pango_layout_set_text)(layout, text, length);
}
void pango_layout_set_font_description(PangoLayout* layout, const PangoFontDescription* desc) {
  QM_LAZY_CALL(draw, pango_layout_set_font_description)(layout, desc);
}
void pango_layout_set_width(PangoLayout* layout, int width) {
  QM_LAZY_CALL(draw, pango_layout_set_width)(layout, width);
}
void pango_layout_set_alignment(PangoLayout* layout, PangoAlignment alignment) {
  QM_LAZY_CALL(draw, pango_layout_set_alignment)(layout, alignment);
}
void pango_layout_set_ellipsize(PangoLayout* layout, PangoEllipsizeMode ellipsize) {
  QM_LAZY_CALL(draw, pango_layout_set_ellipsize)(layout, ellipsize);
}
void pango_layout_get_pixel_size(PangoLayout* layout, int* width, int* height) {
  QM_LAZY_CALL(draw, pango_layout_get_pixel_size)(layout, width, height);
}

}  // extern "C"
