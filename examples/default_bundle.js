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

// Settles with a line of text: the result or the error code.
async function attempt(label, call) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve("no answer within 5 s"), 5000);
  });
  const outcome = (async () => {
    try {
      return "-> " + show(await call());
    } catch (e) {
      return `fails: ${e.message}`;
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
await attempt("UiControlNative.readPolicy()", () => native.UiControlNative.readPolicy());
await attempt("UiControlNative.recordingStatus()", () => native.UiControlNative.recordingStatus());
await attempt("LocalPrivacyNative.componentStatus()", () => native.LocalPrivacyNative.componentStatus());
await attempt("OfflineNative.storageStats(offline)",
              () => native.OfflineNative.storageStats("${dataDir}/offline"));
await attempt("LocalPrivacyNative.signEnvelope(...)",
              () => native.LocalPrivacyNative.signEnvelope('{"b":1,"a":2,"signature":"x"}', "key"));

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

// ---------------------------------------------------------------------------------------------
// Private link (PrivateLinkNative): two device identities pair by their short authentication
// string, trust each other, authenticate a channel by signed texts, and sign an HTTP request.
//
// Identities are written to the device store. In real mode that is the keychain stand-in in
// the user's keychain directory, which a demo should not fill, so the pairing runs headless
// only, on the fake's in-memory vault (forgotten when the process ends). Real mode shows only
// calls that store nothing.
// ---------------------------------------------------------------------------------------------
const { PrivateLinkNative: link } = native;
const line = (label, text) => console.log(`  ${label.padEnd(36)} ${text}`);

console.log("\nPrivate link:");
if (!headless) {
  await attempt('createSession({sessionId: ""})', () => link.createSession({ sessionId: "" }));
  await attempt('createSession({sessionId: "demo"})', () => link.createSession({ sessionId: "demo" }));
  line("pairing and signing", "skipped: they would write device identities into your keychain");
  line("", "directory; run with --headless to see them on an in-memory vault");
} else {
  const plFake = "quillmere-native/private-link";
  // Two identities of one project, told apart by user: one process cannot hold two devices of
  // the same scope. In a real pairing both devices compute the code over the same scope texts
  // and show one code; the scope enters the code, so here each side's code covers its own.
  const ann = { enterprise: "acme", user: "ann", project: "roadmap" };
  const bob = { enterprise: "acme", user: "bob", project: "roadmap" };
  const annId = await link.ensureIdentity(ann);
  const bobId = await link.ensureIdentity(bob);
  line("ensureIdentity(ann), (bob)", `${annId.deviceId.slice(0, 8)}…, ${bobId.deviceId.slice(0, 8)}… ` +
       `(${annId.storageBackend})`);

  const pairId = "pair-0001";
  const annSas = await link.computeSas({ ...ann, pairId, peerDeviceId: bobId.deviceId,
                                         peerPublicKey: bobId.publicKey });
  const bobSas = await link.computeSas({ ...bob, pairId, peerDeviceId: annId.deviceId,
                                         peerPublicKey: annId.publicKey });
  line("ann's screen shows", `${annSas.sasCode}  (keys ${annSas.localFingerprint} / ${annSas.peerFingerprint})`);
  line("bob's screen shows", `${bobSas.sasCode}  (keys ${bobSas.localFingerprint} / ${bobSas.peerFingerprint})`);
  line("", annSas.localFingerprint === bobSas.peerFingerprint && annSas.peerFingerprint === bobSas.localFingerprint
    ? "each side sees the other's key fingerprint" : "KEY FINGERPRINTS DIFFER");
  line("", annSas.sasCode === bobSas.sasCode ? "both codes agree"
    : "the codes differ only because ann and bob are two scopes (the scope enters the code)");

  await link.trustPeer({ ...ann, peerDeviceId: bobId.deviceId, peerPublicKey: bobId.publicKey,
                         pairId, sasCode: annSas.sasCode });
  await link.trustPeer({ ...bob, peerDeviceId: annId.deviceId, peerPublicKey: annId.publicKey,
                         pairId, sasCode: bobSas.sasCode });
  const bobsPeers = await link.listTrustedPeers(bob);
  line("listTrustedPeers(bob)", `${bobsPeers.length} peer, ${bobsPeers[0].peerDeviceId.slice(0, 8)}…, ` +
       `revoked ${bobsPeers[0].revoked}`);

  // Two simulated sessions trade offer and answer; each learns the other's DTLS fingerprint.
  const a = await link.createSession({ sessionId: "ann-to-bob", project: "roadmap" });
  const b = await link.createSession({ sessionId: "bob-to-ann", project: "roadmap" });
  const offer = await link.createOffer(a.sessionId);
  const answer = await link.acceptOffer(b.sessionId, offer.sdp);
  const accepted = await link.acceptAnswer(a.sessionId, answer.sdp);
  line("offer / answer", `bob sees ${answer.remoteDtlsFingerprint.slice(0, 19)}…, ann sees ` +
       `${accepted.remoteDtlsFingerprint.slice(0, 19)}…`);

  // Ann signs her hello and sends it once the channel is open; Bob checks it against what his
  // connection observed. Then the other way round.
  const linkId = "0f8e4a52-7d1b-4c3e-9a6f-2b5d8c1e7a90";
  const nonce = "6a2d9f14-3b7c-4e85-a1d0-9c4f7e2b5a38";
  const events = [];
  const stopEvents = link.onEvent((event) => events.push(event.event));
  await framework.harness.call(plFake, "emitOpen", a.sessionId);
  const annSig = await link.signChannelAuth({ ...ann, linkId, remoteDeviceId: bobId.deviceId,
                                              localDtlsFingerprint: a.localDtlsFingerprint,
                                              remoteDtlsFingerprint: accepted.remoteDtlsFingerprint,
                                              role: "offerer", nonce });
  const hello = JSON.stringify({ type: "auth_hello", deviceId: annId.deviceId, role: "offerer",
                                 nonce, signature: annSig });
  await link.sendData(a.sessionId, hello);
  const sent = await framework.harness.call(plFake, "sent", a.sessionId);
  line("ann sends her signed hello", `${sent.length} frame, signature ${annSig.slice(0, 16)}…`);
  const bobChecks = {
    ...bob, linkId, peerDeviceId: annId.deviceId, claimedPeerDtlsFingerprint: a.localDtlsFingerprint,
    claimedSelfDtlsFingerprint: b.localDtlsFingerprint,
    observedRemoteDtlsFingerprint: answer.remoteDtlsFingerprint,
    actualLocalDtlsFingerprint: b.localDtlsFingerprint, peerRole: "offerer", nonce, signature: annSig,
  };
  line("bob verifies ann's hello", show(await link.verifyChannelAuth(bobChecks)));
  await attempt("… seen through another certificate", () =>
    link.verifyChannelAuth({ ...bobChecks, observedRemoteDtlsFingerprint: b.localDtlsFingerprint }));
  const bobSig = await link.signChannelAuth({ ...bob, linkId, remoteDeviceId: annId.deviceId,
                                              localDtlsFingerprint: b.localDtlsFingerprint,
                                              remoteDtlsFingerprint: answer.remoteDtlsFingerprint,
                                              role: "answerer", nonce });
  line("ann verifies bob's hello", show(await link.verifyChannelAuth({
    ...ann, linkId, peerDeviceId: bobId.deviceId, claimedPeerDtlsFingerprint: b.localDtlsFingerprint,
    claimedSelfDtlsFingerprint: a.localDtlsFingerprint,
    observedRemoteDtlsFingerprint: accepted.remoteDtlsFingerprint,
    actualLocalDtlsFingerprint: a.localDtlsFingerprint, peerRole: "answerer", nonce, signature: bobSig,
  })));
  await link.setSessionAuthenticated(a.sessionId, true);
  await attempt("sendData(remote-desktop frame)", () =>
    link.sendData(a.sessionId, JSON.stringify({ operation: "remote.start" })));

  // A request to the service, signed with Ann's key for a private-link path.
  const signed = await link.signHttpRequest({ ...ann, method: "POST", path: "/api/private-link/v1/links",
                                              authorization: "Bearer demo-token",
                                              bodyUtf8: JSON.stringify({ linkId }) });
  line("signHttpRequest(POST …/v1/links)", `keyId ${signed.keyId === annId.deviceId ? "= ann's device id" : signed.keyId}`);
  line("  Content-Digest", signed.contentDigest);
  line("  Signature-Input", signed.signatureInput);
  line("  Signature", signed.signature.slice(0, 40) + "…");

  await link.closeSession(a.sessionId);
  await link.closeSession(b.sessionId);
  await link.revokeSelf();
  // Events reach listeners on their own turn of the engine; give the two "closed" ones a moment.
  for (let waited = 0; events.length < 3 && waited < 1000; waited += 10) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  stopEvents();
  line("session events seen", events.join(", "));
  line("revokeSelf()", "every identity, trust record and session is gone");
}

console.log("\nNothing is left to wait for, so the application ends with status 0.");
