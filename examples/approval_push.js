// The approval model and push events in a headless run, where the fakes stand in for the
// device key and the push service:
//
//   quillmere --headless examples/approval_push.js
import { PrivAuthNative, PushNative } from "quillmere-native";

if (framework.harness === undefined) {
  console.error("run me with --headless: this platform has no approval key or push service");
  framework.exit(2);
}
const show = (v) => JSON.stringify(v);

console.log("Approval key:");
console.log("  status()                     ", show(await PrivAuthNative.status()));
const key = await PrivAuthNative.ensureKey({});
console.log("  ensureKey({})                 keyId", key.keyId);
console.log("                                fingerprint", key.fingerprintDisplay);
const rotated = await PrivAuthNative.ensureKey({ forceRotate: true });
console.log("  ensureKey({forceRotate:true}) keyId", rotated.keyId);

// The fake clock reads 1,800,000,000 seconds; the request must expire after that.
const request = {
  requestId: "req:demo-1",
  nodeId: "build-node-7",
  runAsUser: "root",
  argv: ["/usr/bin/apt-get", "install", "-y", "ripgrep"],
  cwd: "/var/tmp",
  expiresAt: 1800000600,
  promptReason: "install a package",
};
const signed = await PrivAuthNative.signApproval(request);
console.log("\nSigned approval:");
for (const [k, v] of Object.entries(signed)) {
  console.log(`  ${k.padEnd(18)} ${v}`);
}
const logged = await framework.harness.call("quillmere-native/priv_auth", "signatures");
console.log("  canonical command ", logged[logged.length - 1].canonJson);
const match = await PrivAuthNative.verifyFingerprint(rotated.fingerprintSha256.toUpperCase());
console.log("  verifyFingerprint  matched:", match.matched);
const expired = await PrivAuthNative.signApproval({ ...request, expiresAt: 1700000000 })
  .catch((e) => e.message);
console.log("  an expired request:", expired);

console.log("\nPush:");
await framework.harness.call("quillmere-native/push", "open", { conversationId: "c-42" });
console.log("  a tap with no listener is kept:", show(await PushNative.takePendingOpen()));
const received = new Promise((resolve) => {
  const stop = PushNative.onEvent((event) => {
    stop();
    resolve(event);
  });
});
await framework.harness.call("quillmere-native/push", "open", { conversationId: "c-43" });
console.log("  a tap with a listener arrives:", show(await received));
console.log("  and is not kept:", show(await PushNative.takePendingOpen()));
