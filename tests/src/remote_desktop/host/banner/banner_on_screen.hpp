#pragma once
// The banner as another X client sees it: found among the root's children by its window name,
// and clicked with XTest as a person's pointer would.

#include <string>
#include <vector>

#include "src/remote_desktop/host/banner/banner.hpp"

// X11 last: its macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace quillmere::remote_desktop::host::banner::testing {

// The viewable banner windows on the server of `person`.
inline std::vector<Window> banner_windows(Display* person) {
  XSync(person, False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<Window> found;
  XQueryTree(person, DefaultRootWindow(person), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    XWindowAttributes a{};
    if (XFetchName(person, children[i], &name) && name != nullptr && std::string(name) == kTitle &&
        XGetWindowAttributes(person, children[i], &a) && a.map_state == IsViewable) {
      found.push_back(children[i]);
    }
    XFree(name);
  }
  XFree(children);
  return found;
}

// Moves the pointer to (x, y) and clicks the left button there.
inline void click_at(Display* person, int x, int y) {
  XTestFakeMotionEvent(person, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(person, 1, True, CurrentTime);
  XTestFakeButtonEvent(person, 1, False, CurrentTime);
  XSync(person, False);
}

}  // namespace quillmere::remote_desktop::host::banner::testing
