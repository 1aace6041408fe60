// Installs the local-privacy component from the configured feed, starts its helper, sends it
// one line and prints what it answered. Each step prints one JSON line.
import { LocalPrivacyNative as privacy } from "quillmere-native";

const say = (record) => console.log(JSON.stringify(record));
try {
  await privacy.installComponent({});
} catch (e) {
  say({ step: "install", error: e.message });
  framework.exit(0);
}
say({ step: "install", status: await privacy.componentStatus() });

const heard = new Promise((resolve) => {
  privacy.onEvent((event) => {
    if (event.kind === "stdout") {
      resolve(event.line);
    }
  });
});
const runId = await privacy.spawnHelper({});
await privacy.writePipe(runId, JSON.stringify({ hello: "helper" }));
say({ step: "helper", line: await heard });
await privacy.stopHelper(runId, 5000);
framework.exit(0);
