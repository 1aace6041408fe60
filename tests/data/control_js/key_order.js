// Prints, as one JSON line, the property order of the objects that the UI-control class hands
// to JavaScript: startServer's instance, the policy of writePolicy and readPolicy, and (headless,
// where the fake captures) captureWindowScreenshot's screenshot with its two sizes.
import { UiControlNative as ui } from "quillmere-native";

const keys = {};
keys.instance = Object.keys(await ui.startServer({ bundleId: "test.keys", appVersion: "1" }));
keys.written = Object.keys(await ui.writePolicy({ mode: "readonly_nav", rotateSeq: 3, actor: "t" }));
keys.read = Object.keys(await ui.readPolicy());
if (framework.harness !== undefined) {
  const shot = await ui.captureWindowScreenshot({ mode: "native" });
  keys.shot = Object.keys(shot);
  keys.logicalSize = Object.keys(shot.logicalSize);
  keys.pixelSize = Object.keys(shot.pixelSize);
}
await ui.stopServer();
console.log(JSON.stringify(keys));
framework.exit(0);
