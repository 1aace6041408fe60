// A headless run: fakes are installed before the bundle runs and the harness drives them.
import { RemoteDesktopHostNative } from "quillmere-native";

const check = (ok, what) => { if (!ok) throw new Error("failed: " + what); };
const fake = "quillmere-native/remote-desktop-host";

check(typeof framework.harness.install === "function", "the harness is there");
const scripted = await framework.harness.call(fake, "status");
// Once the class is built it answers from its fake; until then it reports not_implemented.
const answer = await RemoteDesktopHostNative.status().catch((e) => e);
check(answer instanceof Error ? answer.message === "not_implemented"
                              : JSON.stringify(answer) === JSON.stringify(scripted), "status: " + answer);
// Keys arrive in ascending byte order, whatever order the native side built them in.
check(JSON.stringify(Object.keys(scripted)) === JSON.stringify(["displays", "permissions"]), "key order");
check(JSON.stringify(Object.keys(scripted.permissions)) ===
      JSON.stringify(["accessibility", "checkedAt", "screenRecording"]), "nested key order");

const unknown = await framework.harness.call(fake, "noSuchAction", 1, { a: 2 }).then(() => null, (e) => e);
check(unknown instanceof Error && unknown.message === "unknown_method", "unknown action: " + unknown);
const missing = await framework.harness.install("quillmere-native/nope").then(() => null, (e) => e);
check(missing instanceof Error && missing.message === "fake_not_found", "unknown fake: " + missing);
check(await framework.harness.install(fake) === undefined, "install resolves");
console.log("headless: ok");
