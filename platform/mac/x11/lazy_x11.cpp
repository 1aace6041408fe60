// Forwarders of the X11 functions the program calls (see x11_library.hpp). Each extension is a
// library of its own, opened when its first function is called.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "platform/mac/x11/x11_library.hpp"

namespace mac::x11 {

constinit base::LazyLibrary core(QM_X11_SONAME);

namespace {

constinit base::LazyLibrary xext(QM_XEXT_SONAME);
constinit base::LazyLibrary xtst(QM_XTST_SONAME);
constinit base::LazyLibrary xi(QM_XI_SONAME);
constinit base::LazyLibrary xdamage(QM_XDAMAGE_SONAME);
constinit base::LazyLibrary xfixes(QM_XFIXES_SONAME);
constinit base::LazyLibrary xrandr(QM_XRANDR_SONAME);

}  // namespace
}  // namespace mac::x11

using mac::x11::core;

extern "C" {

// ---- displays, errors, events ----

Display* XOpenDisplay(const char* name) {
  return QM_LAZY_CALL(core, XOpenDisplay)(name);
}
int XCloseDisplay(Display* display) {
  return QM_LAZY_CALL(core, XCloseDisplay)(display);
}
int XFlush(Display* display) {
  return QM_LAZY_CALL(core, XFlush)(display);
}
int XSync(Display* display, Bool discard) {
  return QM_LAZY_CALL(core, XSync)(display, discard);
}
int XFree(void* data) {
  return QM_LAZY_CALL(core, XFree)(data);
}
XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  return QM_LAZY_CALL(core, XSetErrorHandler)(handler);
}
XIOErrorHandler XSetIOErrorHandler(XIOErrorHandler handler) {
  return QM_LAZY_CALL(core, XSetIOErrorHandler)(handler);
}
void XSetIOErrorExitHandler(Display* display, XIOErrorExitHandler handler, void* user_data) {
  QM_LAZY_CALL(core, XSetIOErrorExitHandler)(display, handler, user_data);
}
Bool XQueryExtension(Display* display, const char* name, int* opcode, int* first_event,
                     int* first_error) {
  return QM_LAZY_CALL(core, XQueryExtension)(display, name, opcode, first_event, first_error);
}
Atom XInternAtom(Display* display, const char* name, Bool only_if_exists) {
  return QM_LAZY_CALL(core, XInternAtom)(display, name, only_if_exists);
}
char* XGetAtomName(Display* display, Atom atom) {
  return QM_LAZY_CALL(core, XGetAtomName)(display, atom);
}
int XPending(Display* display) {
  return QM_LAZY_CALL(core, XPending)(display);
}
int XQLength(Display* display) {
  return QM_LAZY_CALL(core, XQLength)(display);
}
int XEventsQueued(Display* display, int mode) {
  return QM_LAZY_CALL(core, XEventsQueued)(display, mode);
}
int XNextEvent(Display* display, XEvent* event) {
  return QM_LAZY_CALL(core, XNextEvent)(display, event);
}
Status XSendEvent(Display* display, Window window, Bool propagate, long event_mask, XEvent* event) {
  return QM_LAZY_CALL(core, XSendEvent)(display, window, propagate, event_mask, event);
}
Bool XGetEventData(Display* display, XGenericEventCookie* cookie) {
  return QM_LAZY_CALL(core, XGetEventData)(display, cookie);
}
void XFreeEventData(Display* display, XGenericEventCookie* cookie) {
  QM_LAZY_CALL(core, XFreeEventData)(display, cookie);
}
Bool XFilterEvent(XEvent* event, Window window) {
  return QM_LAZY_CALL(core, XFilterEvent)(event, window);
}

// ---- windows ----

Window XCreateSimpleWindow(Display* display, Window parent, int x, int y, unsigned int width,
                           unsigned int height, unsigned int border_width, unsigned long border,
                           unsigned long background) {
  return QM_LAZY_CALL(core, XCreateSimpleWindow)(display, parent, x, y, width, height, border_width,
                                                 border, background);
}
Window XCreateWindow(Display* display, Window parent, int x, int y, unsigned int width,
                     unsigned int height, unsigned int border_width, int depth,
                     unsigned int window_class, Visual* visual, unsigned long value_mask,
                     XSetWindowAttributes* attributes) {
  return QM_LAZY_CALL(core, XCreateWindow)(display, parent, x, y, width, height, border_width,
                                           depth, window_class, visual, value_mask, attributes);
}
int XDestroyWindow(Display* display, Window window) {
  return QM_LAZY_CALL(core, XDestroyWindow)(display, window);
}
int XMapRaised(Display* display, Window window) {
  return QM_LAZY_CALL(core, XMapRaised)(display, window);
}
int XRaiseWindow(Display* display, Window window) {
  return QM_LAZY_CALL(core, XRaiseWindow)(display, window);
}
int XMoveWindow(Display* display, Window window, int x, int y) {
  return QM_LAZY_CALL(core, XMoveWindow)(display, window, x, y);
}
int XSelectInput(Display* display, Window window, long event_mask) {
  return QM_LAZY_CALL(core, XSelectInput)(display, window, event_mask);
}
int XSetInputFocus(Display* display, Window focus, int revert_to, Time time) {
  return QM_LAZY_CALL(core, XSetInputFocus)(display, focus, revert_to, time);
}
Bool XQueryPointer(Display* display, Window window, Window* root, Window* child, int* root_x,
                   int* root_y, int* window_x, int* window_y, unsigned int* mask) {
  return QM_LAZY_CALL(core, XQueryPointer)(display, window, root, child, root_x, root_y, window_x,
                                           window_y, mask);
}
int XStoreName(Display* display, Window window, const char* name) {
  return QM_LAZY_CALL(core, XStoreName)(display, window, name);
}
int XSetClassHint(Display* display, Window window, XClassHint* hint) {
  return QM_LAZY_CALL(core, XSetClassHint)(display, window, hint);
}
void XSetWMNormalHints(Display* display, Window window, XSizeHints* hints) {
  QM_LAZY_CALL(core, XSetWMNormalHints)(display, window, hints);
}
Status XSetWMProtocols(Display* display, Window window, Atom* protocols, int count) {
  return QM_LAZY_CALL(core, XSetWMProtocols)(display, window, protocols, count);
}
int XChangeProperty(Display* display, Window window, Atom property, Atom type, int format, int mode,
                    const unsigned char* data, int count) {
  return QM_LAZY_CALL(core, XChangeProperty)(display, window, property, type, format, mode, data,
                                             count);
}

// ---- drawing and images ----

GC XCreateGC(Display* display, Drawable drawable, unsigned long value_mask, XGCValues* values) {
  return QM_LAZY_CALL(core, XCreateGC)(display, drawable, value_mask, values);
}
int XFreeGC(Display* display, GC gc) {
  return QM_LAZY_CALL(core, XFreeGC)(display, gc);
}
int XSetForeground(Display* display, GC gc, unsigned long pixel) {
  return QM_LAZY_CALL(core, XSetForeground)(display, gc, pixel);
}
int XFillRectangles(Display* display, Drawable drawable, GC gc, XRectangle* rectangles, int count) {
  return QM_LAZY_CALL(core, XFillRectangles)(display, drawable, gc, rectangles, count);
}
XImage* XCreateImage(Display* display, Visual* visual, unsigned int depth, int format, int offset,
                     char* data, unsigned int width, unsigned int height, int bitmap_pad,
                     int bytes_per_line) {
  return QM_LAZY_CALL(core, XCreateImage)(display, visual, depth, format, offset, data, width,
                                          height, bitmap_pad, bytes_per_line);
}
XImage* XGetImage(Display* display, Drawable drawable, int x, int y, unsigned int width,
                  unsigned int height, unsigned long plane_mask, int format) {
  return QM_LAZY_CALL(core, XGetImage)(display, drawable, x, y, width, height, plane_mask, format);
}
int XPutImage(Display* display, Drawable drawable, GC gc, XImage* image, int src_x, int src_y,
              int dst_x, int dst_y, unsigned int width, unsigned int height) {
  return QM_LAZY_CALL(core, XPutImage)(display, drawable, gc, image, src_x, src_y, dst_x, dst_y,
                                       width, height);
}

// ---- keyboard ----

int XDisplayKeycodes(Display* display, int* min_keycode, int* max_keycode) {
  return QM_LAZY_CALL(core, XDisplayKeycodes)(display, min_keycode, max_keycode);
}
KeySym* XGetKeyboardMapping(Display* display, KeyCode first, int count, int* per_keycode) {
  return QM_LAZY_CALL(core, XGetKeyboardMapping)(display, first, count, per_keycode);
}
int XChangeKeyboardMapping(Display* display, int first, int per_keycode, KeySym* keysyms,
                           int count) {
  return QM_LAZY_CALL(core, XChangeKeyboardMapping)(display, first, per_keycode, keysyms, count);
}
KeyCode XKeysymToKeycode(Display* display, KeySym keysym) {
  return QM_LAZY_CALL(core, XKeysymToKeycode)(display, keysym);
}
KeySym XkbKeycodeToKeysym(Display* display, KeyCode keycode, int group, int level) {
  return QM_LAZY_CALL(core, XkbKeycodeToKeysym)(display, keycode, group, level);
}
KeySym XLookupKeysym(XKeyEvent* event, int index) {
  return QM_LAZY_CALL(core, XLookupKeysym)(event, index);
}
int XLookupString(XKeyEvent* event, char* buffer, int size, KeySym* keysym,
                  XComposeStatus* status) {
  return QM_LAZY_CALL(core, XLookupString)(event, buffer, size, keysym, status);
}

// ---- input methods (the variadic ones are looked up by their callers) ----

Bool XSupportsLocale(void) {
  return QM_LAZY_CALL(core, XSupportsLocale)();
}
char* XSetLocaleModifiers(const char* modifiers) {
  return QM_LAZY_CALL(core, XSetLocaleModifiers)(modifiers);
}
XIM XOpenIM(Display* display, struct _XrmHashBucketRec* database, char* res_name, char* res_class) {
  return QM_LAZY_CALL(core, XOpenIM)(display, database, res_name, res_class);
}
Status XCloseIM(XIM im) {
  return QM_LAZY_CALL(core, XCloseIM)(im);
}
void XDestroyIC(XIC ic) {
  QM_LAZY_CALL(core, XDestroyIC)(ic);
}
void XSetICFocus(XIC ic) {
  QM_LAZY_CALL(core, XSetICFocus)(ic);
}
void XUnsetICFocus(XIC ic) {
  QM_LAZY_CALL(core, XUnsetICFocus)(ic);
}
char* Xutf8ResetIC(XIC ic) {
  return QM_LAZY_CALL(core, Xutf8ResetIC)(ic);
}
int Xutf8LookupString(XIC ic, XKeyPressedEvent* event, char* buffer, int size, KeySym* keysym,
                      Status* status) {
  return QM_LAZY_CALL(core, Xutf8LookupString)(ic, event, buffer, size, keysym, status);
}

// ---- shared-memory images ----

Bool XShmQueryExtension(Display* display) {
  return QM_LAZY_CALL(mac::x11::xext, XShmQueryExtension)(display);
}
int XShmGetEventBase(Display* display) {
  return QM_LAZY_CALL(mac::x11::xext, XShmGetEventBase)(display);
}
Bool XShmAttach(Display* display, XShmSegmentInfo* segment) {
  return QM_LAZY_CALL(mac::x11::xext, XShmAttach)(display, segment);
}
Bool XShmDetach(Display* display, XShmSegmentInfo* segment) {
  return QM_LAZY_CALL(mac::x11::xext, XShmDetach)(display, segment);
}
XImage* XShmCreateImage(Display* display, Visual* visual, unsigned int depth, int format,
                        char* data, XShmSegmentInfo* segment, unsigned int width,
                        unsigned int height) {
  return QM_LAZY_CALL(mac::x11::xext, XShmCreateImage)(display, visual, depth, format, data,
                                                       segment, width, height);
}
Bool XShmGetImage(Display* display, Drawable drawable, XImage* image, int x, int y,
                  unsigned long plane_mask) {
  return QM_LAZY_CALL(mac::x11::xext, XShmGetImage)(display, drawable, image, x, y, plane_mask);
}
Bool XShmPutImage(Display* display, Drawable drawable, GC gc, XImage* image, int src_x, int src_y,
                  int dst_x, int dst_y, unsigned int width, unsigned int height, Bool send_event) {
  return QM_LAZY_CALL(mac::x11::xext, XShmPutImage)(display, drawable, gc, image, src_x, src_y,
                                                    dst_x, dst_y, width, height, send_event);
}

// ---- input posting and raw input ----

Bool XTestQueryExtension(Display* display, int* event_base, int* error_base, int* major,
                         int* minor) {
  return QM_LAZY_CALL(mac::x11::xtst, XTestQueryExtension)(display, event_base, error_base, major,
                                                           minor);
}
int XTestFakeKeyEvent(Display* display, unsigned int keycode, Bool is_press, unsigned long delay) {
  return QM_LAZY_CALL(mac::x11::xtst, XTestFakeKeyEvent)(display, keycode, is_press, delay);
}
int XTestFakeButtonEvent(Display* display, unsigned int button, Bool is_press,
                         unsigned long delay) {
  return QM_LAZY_CALL(mac::x11::xtst, XTestFakeButtonEvent)(display, button, is_press, delay);
}
int XTestFakeMotionEvent(Display* display, int screen, int x, int y, unsigned long delay) {
  return QM_LAZY_CALL(mac::x11::xtst, XTestFakeMotionEvent)(display, screen, x, y, delay);
}
Status XIQueryVersion(Display* display, int* major, int* minor) {
  return QM_LAZY_CALL(mac::x11::xi, XIQueryVersion)(display, major, minor);
}
int XISelectEvents(Display* display, Window window, XIEventMask* masks, int count) {
  return QM_LAZY_CALL(mac::x11::xi, XISelectEvents)(display, window, masks, count);
}

// ---- damage, regions, cursor, monitors ----

Bool XDamageQueryExtension(Display* display, int* event_base, int* error_base) {
  return QM_LAZY_CALL(mac::x11::xdamage, XDamageQueryExtension)(display, event_base, error_base);
}
Damage XDamageCreate(Display* display, Drawable drawable, int level) {
  return QM_LAZY_CALL(mac::x11::xdamage, XDamageCreate)(display, drawable, level);
}
void XDamageDestroy(Display* display, Damage damage) {
  QM_LAZY_CALL(mac::x11::xdamage, XDamageDestroy)(display, damage);
}
void XDamageSubtract(Display* display, Damage damage, XserverRegion repair, XserverRegion parts) {
  QM_LAZY_CALL(mac::x11::xdamage, XDamageSubtract)(display, damage, repair, parts);
}
Bool XFixesQueryExtension(Display* display, int* event_base, int* error_base) {
  return QM_LAZY_CALL(mac::x11::xfixes, XFixesQueryExtension)(display, event_base, error_base);
}
XserverRegion XFixesCreateRegion(Display* display, XRectangle* rectangles, int count) {
  return QM_LAZY_CALL(mac::x11::xfixes, XFixesCreateRegion)(display, rectangles, count);
}
void XFixesDestroyRegion(Display* display, XserverRegion region) {
  QM_LAZY_CALL(mac::x11::xfixes, XFixesDestroyRegion)(display, region);
}
XRectangle* XFixesFetchRegion(Display* display, XserverRegion region, int* count) {
  return QM_LAZY_CALL(mac::x11::xfixes, XFixesFetchRegion)(display, region, count);
}
XFixesCursorImage* XFixesGetCursorImage(Display* display) {
  return QM_LAZY_CALL(mac::x11::xfixes, XFixesGetCursorImage)(display);
}
Bool XRRQueryExtension(Display* display, int* event_base, int* error_base) {
  return QM_LAZY_CALL(mac::x11::xrandr, XRRQueryExtension)(display, event_base, error_base);
}
XRRMonitorInfo* XRRGetMonitors(Display* display, Window window, Bool get_active, int* count) {
  return QM_LAZY_CALL(mac::x11::xrandr, XRRGetMonitors)(display, window, get_active, count);
}
void XRRFreeMonitors(XRRMonitorInfo* monitors) {
  QM_LAZY_CALL(mac::x11::xrandr, XRRFreeMonitors)(monitors);
}

}  // extern "C"
