// Headless runs build the window but answer inspection from the fake.
import { UiControlNative as ui } from "quillmere-native";

const root = framework.window.add({ kind: "view", identifier: "full-macos-native-root",
  fill: true });
framework.window.add({ kind: "button", parent: root, identifier: "go", title: "Go",
  frame: { x: 0, y: 0, width: 50, height: 20 } });
console.log(JSON.stringify(await ui.inspectNativeTree()));
