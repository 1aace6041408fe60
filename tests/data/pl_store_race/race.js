// One of two processes that change one device store at the same time: it makes the identities
// of the scopes p0, p1, ... while it trusts the peers it is given, then prints the device id it
// was handed for each scope as one JSON line.
//
//   quillmere race.js SCOPE_COUNT '[["peer device id", "peer public key"], ...]'
import { PrivateLinkNative as link } from "quillmere-native";

const [scopeCountText, peersText] = framework.args;
const scopeCount = Number(scopeCountText);
const peers = JSON.parse(peersText);
const ids = {};
for (let i = 0; i < Math.max(scopeCount, peers.length); i++) {
  if (i < scopeCount) {
    const project = `p${i}`;
    ids[project] = (await link.ensureIdentity({ enterprise: "race", user: "u", project })).deviceId;
  }
  if (i < peers.length) {
    const [peerDeviceId, peerPublicKey] = peers[i];
    await link.trustPeer({ enterprise: "race", user: "u", project: "shared", peerDeviceId,
                           peerPublicKey, pairId: "race", sasCode: "123-456" });
  }
}
console.log(JSON.stringify(ids));
framework.exit(0);
