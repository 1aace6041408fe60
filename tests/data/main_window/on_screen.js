// Shows a window with a button and a text field; prints its inspection, then every press and
// every change of the field; a press turns the window dark. Closing the window
// ends the application. Argument: the window title.
import { UiControlNative as ui } from "quillmere-native";

const w = framework.window;
w.setTitle(framework.args[0]);
const root = w.add({ kind: "view", identifier: "full-macos-native-root", fill: true });
w.add({ kind: "button", parent: root, identifier: "go", title: "Go", background: "#20c050",
  frame: { x: 40, y: 50, width: 120, height: 40 },
  onPress: async (e) => {
    console.log(JSON.stringify({ step: "press", data: e }));
    // A native action changes what the shown window draws.
    await ui.performNativeAction({ action: "setAppearance", appearance: "dark" });
  } });
w.add({ kind: "textField", parent: root, identifier: "query", value: "",
  frame: { x: 40, y: 110, width: 200, height: 26 },
  onChange: (e) => console.log(JSON.stringify({ step: `typed ${e.value}`, data: e })) });
console.log(JSON.stringify({ step: "ready", data: await ui.inspectNativeTree() }));
