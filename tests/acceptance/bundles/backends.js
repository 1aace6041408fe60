// A few calls whose answers differ between the real backends and the fakes; each answer is
// printed as one record, then the bundle exits. Run it with and without --headless.
import { OfflineNative, PushNative, RemoteDesktopHostNative } from "quillmere-native";

const say = (record) => console.log(JSON.stringify(record));
const calls = {
  "PushNative.permission": () => PushNative.permission(),
  "PushNative.clearBadge": () => PushNative.clearBadge(),
  "RemoteDesktopHostNative.authenticate": () => RemoteDesktopHostNative.authenticate("peer", "code"),
  "OfflineNative.openDocument": () =>
    OfflineNative.openDocument("${dataDir}/offline/none.pdf", "title"),
};
for (const [name, call] of Object.entries(calls)) {
  try {
    say({ step: "answer", call: name, value: await call() });
  } catch (e) {
    say({ step: "answer", call: name, error: e.message });
  }
}
say({ step: "done" });
framework.exit(0);
