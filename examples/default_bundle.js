// The default bundle of the application: what `quillmere` runs when no bundle is named. It
// shows what the native layer does today. Extend it when a class gains a capability, so that
// a newcomer sees the system work.
//
//   quillmere              real mode: classes touch the platform (or report unsupported)
//   quillmere --headless   every class answers from its in-process fake
import * as native from "quillmere-native";
import { PushNative } from "quillmere-native";

const headless = framework.harness !== undefined;
const show = (v) => (v === undefined ? "undefined" : JSON.stringify(v));

// Settles with a line of text: the result, "not built yet", or the error code.
async function attempt(label, call) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve("no answer within 5 s"), 5000);
  });
  const outcome = (async () => {
    try {
      return "-> " + show(await call());
    } catch (e) {
      return e.message === "not_implemented" ? "not built yet" : `fails: ${e.message}`;
    }
  })();
  const text = await Promise.race([outcome, timeout]);
  clearTimeout(timer);
  console.log(`  ${label.padEnd(36)} ${text}`);
}

console.log(`quillmere-native in ${headless ? "headless" : "real"} mode` +
            (headless ? " (answers come from the fakes)" : " (try --headless for the fakes)"));

console.log("\nClasses and their functions:");
for (const [name, cls] of Object.entries(native)) {
  console.log(`  ${name} (${Object.keys(cls).length}): ${Object.keys(cls).join(", ")}`);
}

console.log("\nQueries:");
await attempt("PrivAuthNative.status()", () => native.PrivAuthNative.status());
await attempt("PushNative.permission()", () => PushNative.permission());
await attempt("PushNative.takePendingOpen()", () => PushNative.takePendingOpen());
await attempt("BackgroundMedia.getState()", () => native.BackgroundMedia.getState());
await attempt("RemoteDesktopHostNative.status()", () => native.RemoteDesktopHostNative.status());
await attempt("UiControlNative.recordingStatus()", () => native.UiControlNative.recordingStatus());
await attempt("LocalPrivacyNative.componentStatus()", () => native.LocalPrivacyNative.componentStatus());

console.log("\nThe call frame:");
await attempt("PrivAuthNative.verifyFingerprint(42)", () => native.PrivAuthNative.verifyFingerprint(42));
try {
  PushNative.onEvent(42);
} catch (e) {
  console.log(`  ${"PushNative.onEvent(42)".padEnd(36)} throws ${e.name}: ${e.message}`);
}

console.log("\nEvents:");
const stop = PushNative.onEvent((event) => console.log("  push event:", show(event)));
console.log(`  ${"PushNative.onEvent(listener)".padEnd(36)} -> stop handle (${typeof stop})`);
stop();
stop();
console.log(`  ${"stop(); stop();".padEnd(36)} listener detached; the second call does nothing`);

if (headless) {
  console.log("\nThe test harness:");
  await attempt('harness.call("…/remote-desktop-host", "status")',
                () => framework.harness.call("quillmere-native/remote-desktop-host", "status"));
}

console.log("\nNothing is left to wait for, so the application ends with status 0.");
