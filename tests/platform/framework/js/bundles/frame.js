// What every native call looks like from JavaScript, in a real (not headless) run.
import { PrivAuthNative, PushNative, LocalPrivacyNative } from "quillmere-native";

const check = (ok, what) => { if (!ok) throw new Error("failed: " + what); };
const isCode = (e) => e.constructor === Error && /^[a-z][a-z0-9_]*$/.test(e.message);

// A class object exposes exactly its table's functions, as static functions.
check(JSON.stringify(Object.keys(PrivAuthNative)) ===
      JSON.stringify(["status", "ensureKey", "signApproval", "verifyFingerprint"]), "PrivAuthNative functions");
check(Object.values(PrivAuthNative).every((f) => typeof f === "function"), "functions are functions");
check(Object.isFrozen(PrivAuthNative), "a class object cannot be changed");
check(PrivAuthNative.status() instanceof Promise, "an async function returns a real Promise");

// A listener that is not a function: the frame's TypeError, thrown synchronously.
try {
  PushNative.onEvent(42);
  check(false, "onEvent(42) must throw");
} catch (e) {
  check(e instanceof TypeError, "a TypeError");
  check(e.message.startsWith("PushNative.onEvent: `listener`: ") && e.message.includes("a function"),
        "the frame's text: " + e.message);
}

// An argument error of an async function rejects with the TypeError.
const bad = await PrivAuthNative.verifyFingerprint(42).then(() => null, (e) => e);
check(bad instanceof TypeError && bad.message.startsWith("PrivAuthNative.verifyFingerprint: `expected`: "),
      "async argument error: " + bad);

// A body's error code: the Error's message is exactly the code.
// (Signing always fails on this platform: there is no approval key.)
const failed = await PrivAuthNative.signApproval({}).then(() => null, (e) => e);
check(failed !== null && isCode(failed), "rejection carries only the code: " + failed);
try {
  LocalPrivacyNative.signEnvelope("{}", "");  // an empty key is "missing_key"
  check(false, "signEnvelope must fail");
} catch (e) {
  check(isCode(e), "a sync body's code is thrown as an Error: " + e);
}

// A stop handle is a function; a second call does nothing.
const stop = PushNative.onEvent(() => {});
check(typeof stop === "function", "the stop handle is a function");
check(stop() === undefined && stop() === undefined, "stop twice");

check(framework.harness === undefined, "no harness outside headless runs");
console.log("frame: ok");
// Nothing is left to wait for: the application ends with status 0.
