#pragma once
// `framework.window`: the bundle's hold on the main window, which the framework draws for it.
//
//   const root = framework.window.add({ kind: "view", identifier: "root", fill: true });
//   const send = framework.window.add({ kind: "button", parent: root, title: "Send",
//       frame: { x: 20, y: 20, width: 96, height: 28 }, onPress: (e) => console.log(e.id) });
//   framework.window.update(send, { enabled: false });
//   framework.window.remove(send);
//   framework.window.setTitle("Inbox");
//
// Calls return at once; the changes reach the window on the main thread in call order (so a
// later native inspection or capture sees them). Listeners get {event: "press" | "change", id,
// identifier, value?}; a held listener keeps the application running. The first call opens the
// window; closing it from the window manager ends the application with status 0.
// Engine thread only.

#include <JavaScriptCore/JavaScript.h>

#include <functional>

#include "platform/framework/js/convert.hpp"

namespace framework::js {

// `headless`: the window is built but neither listed with the application nor shown. `close`
// runs on the engine thread when the window manager asks to close the window.
void install_window_object(JSContextRef ctx, JSObjectRef framework, FunctionBridge& bridge,
                           bool headless, std::function<void()> close);

}  // namespace framework::js
