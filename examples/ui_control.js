// Starts the UI-control server with a small window and answers local tools' requests on its
// socket: native inspection, actions, screenshots and recordings of that window.
//
//   quillmere examples/ui_control.js
//
// It prints where the instance file is; a tool reads the socket path and the token from that
// file (mode 0600, the user's own) and sends one JSON line per request. See the README.
import { UiControlNative as ui } from "quillmere-native";

// ---- the window ----
const w = framework.window;
const heard = [];  // press and change events, for "app.events"
const listen = (e) => heard.push(e);
w.setTitle("quillmere UI control");
const root = w.add({ kind: "view", identifier: "full-macos-native-root", fill: true,
  background: "#f4f5f7" });
const at = (x, y, width, height) => ({ x, y, width, height });
w.add({ kind: "text", parent: root, identifier: "heading", text: "UI control example",
  frame: at(24, 20, 400, 28) });
const greeting = w.add({ kind: "text", parent: root, identifier: "greeting", text: "Nobody yet",
  frame: at(24, 60, 400, 24) });
const name = w.add({ kind: "textField", parent: root, identifier: "name", value: "",
  frame: at(24, 96, 240, 26), onChange: listen });
let presses = 0;
w.add({ kind: "button", parent: root, identifier: "hello", title: "Say hello",
  background: "#3b6fd8", frame: at(280, 96, 120, 26),
  onPress: (e) => {
    listen(e);
    w.update(greeting, { text: `Hello (${++presses})` });
  } });
w.add({ kind: "secureField", parent: root, identifier: "pin", value: "", frame: at(24, 134, 240, 26),
  onChange: listen });
w.add({ kind: "checkbox", parent: root, identifier: "remember", title: "Remember me",
  frame: at(24, 172, 240, 24), onChange: listen });
// Something that changes, so that recordings have moving pictures.
const clock = w.add({ kind: "text", parent: root, identifier: "clock", text: "",
  frame: at(24, 212, 400, 24) });
const ticking = setInterval(() => w.update(clock, { text: new Date().toISOString() }), 250);

// ---- requests ----
const CODES = new Set(["busy", "timeout", "stale_ref", "unauthorized", "readonly_nav",
  "not_recording", "invalid_params", "internal_error", "frame_too_large", "control_disabled",
  "already_recording", "js_listener_unavailable", "high_risk_confirmation_required"]);
let quit;
const quitting = new Promise((resolve) => (quit = resolve));

const methods = {
  "native.inspect": () => ui.inspectNativeTree(),
  "native.action": (p) => ui.performNativeAction(p),
  "native.screenshot": (p) => ui.captureWindowScreenshot({ mode: "native", ...p }),
  "native.record.start": (p) => ui.startRecording({ mode: "native", ...p }),
  "native.record.stop": (p) => ui.stopRecording(p.reason),
  "native.record.status": () => ui.recordingStatus(),
  "app.events": () => heard,
  "app.quit": () => "bye",
};

ui.onRequest(async (req) => {
  const method = methods[req.method];
  let reply;
  try {
    if (!method) throw new Error("invalid_params");
    reply = { ok: true, data: await method(req.params ?? {}) };
  } catch (e) {
    reply = { ok: false, error: { code: CODES.has(e.message) ? e.message : "internal_error" } };
  }
  await ui.respond(req.reqId, reply);
  if (req.method === "app.quit") quit();  // after the reply: stopping the server drops it
});

const instance = await ui.startServer({ bundleId: "cn.quillmere.ui-control-example",
  appVersion: "1" });
console.log(JSON.stringify({ instanceFile: instance.metaPath, sockPath: instance.sockPath }));
await quitting;
clearInterval(ticking);
await ui.stopServer();
framework.exit(0);
