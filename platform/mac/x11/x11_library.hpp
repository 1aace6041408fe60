#pragma once
// The X11 client library and its extensions are opened by the first window, capture or input
// that needs a display, not at process start (see platform/base/lazy_library.hpp).
// lazy_x11.cpp forwards the functions the program calls. A variadic function cannot be
// forwarded, so its callers look it up themselves:
//
//   XIC ic = QM_LAZY_CALL(mac::x11::core, XCreateIC)(im, XNInputStyle, style, nullptr);

#include "platform/base/lazy_library.hpp"

namespace mac::x11 {

// libX11; any thread.
extern base::LazyLibrary core;

}  // namespace mac::x11
