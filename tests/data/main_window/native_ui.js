// Builds a small form in the main window, then inspects, acts on, captures and records it
// through UiControlNative, printing one JSON line per step for the test to check.
// Argument: the directory that receives shot.png and rec.mp4.
import { UiControlNative as ui } from "quillmere-native";

const out = framework.args[0];
const w = framework.window;
const print = (step, data) => console.log(JSON.stringify({ step, data }));

// Listener events arrive in order; the test waits for the next one after each action.
const events = [];
let wake = null;
const heard = (e) => {
  events.push(e);
  if (wake) wake();
};
const nextEvent = async () => {
  while (events.length === 0) await new Promise((r) => (wake = r));
  return events.shift();
};

w.setTitle("Native UI");
const root = w.add({ kind: "view", identifier: "full-macos-native-root", fill: true,
  background: "#ffffff" });
const at = (x, y, width, height) => ({ x, y, width, height });
const greeting = w.add({ kind: "text", parent: root, identifier: "greeting", text: "Hello",
  frame: at(20, 20, 300, 24) });
const send = w.add({ kind: "button", parent: root, identifier: "send", title: "Send",
  frame: at(20, 60, 100, 30), background: "#2050c0", onPress: heard });
w.add({ kind: "textField", parent: root, identifier: "name", value: "Ada",
  frame: at(20, 100, 200, 24), onChange: heard });
w.add({ kind: "secureField", parent: root, identifier: "login-pin", value: "1234",
  frame: at(20, 130, 200, 24) });
w.add({ kind: "checkbox", parent: root, identifier: "remember", title: "Remember me",
  checked: true, frame: at(20, 160, 200, 24), onChange: heard });
const list = w.add({ kind: "scroll", parent: root, identifier: "list", frame: at(20, 200, 200, 100),
  contentSize: { width: 200, height: 1000 } });
w.add({ kind: "text", parent: list, identifier: "row-1", text: "first", frame: at(0, 0, 200, 20) });
w.add({ kind: "text", parent: list, identifier: "row-40", text: "far", frame: at(0, 800, 200, 20) });
w.add({ kind: "webView", parent: root, identifier: "page", url: "https://example.test/",
  pageTitle: "Page", frame: at(400, 20, 300, 200) });

print("tree", await ui.inspectNativeTree());
print("tree-again", await ui.inspectNativeTree());

print("press", await ui.performNativeAction({ action: "press", identifier: "send" }));
print("press-event", await nextEvent());
print("set", await ui.performNativeAction({ action: "setValue", identifier: "name", value: "Grace" }));
print("set-event", await nextEvent());
print("click", await ui.performNativeAction({ action: "click", identifier: "remember" }));
print("click-event", await nextEvent());

w.update(greeting, { text: "Changed" });
w.update(send, { enabled: false });
print("updated", await ui.inspectNativeTree());

print("shot", await ui.captureWindowScreenshot({ outPath: `${out}/shot.png`, mode: "native" }));

w.remove(send);
print("removed", await ui.inspectNativeTree());
print("press-removed", await ui.performNativeAction({ action: "press", identifier: "send" })
  .then((r) => ({ ok: r }), (e) => ({ error: e.message })));

// A changing window: the greeting counts while the recording runs until its time limit.
let n = 0;
const ticking = setInterval(() => w.update(greeting, { text: `tick ${++n}` }), 30);
await ui.startRecording({ outPath: `${out}/rec.mp4`, mode: "native", fps: 10, maxWidth: 640,
  maxSeconds: 2 });
let status = await ui.recordingStatus();
while (status.recording) {
  await new Promise((r) => setTimeout(r, 100));
  status = await ui.recordingStatus();
}
clearInterval(ticking);
print("recorded", status);
framework.exit(0);
