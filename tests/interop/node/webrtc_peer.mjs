// A WebRTC peer from another implementation for our sessions, spoken to by lines on stdin and
// stdout. Only loopback candidates are used or offered.
//
// usage: node webrtc_peer.mjs wrtc|werift offer|answer [TURN_URL USER PASS]
//   answer: reads an offer (a JSON string line), prints "ANSWER <json string>".
//   offer:  creates channel "quillmere-v1", prints "OFFER <json string>", reads the answer.
// With a TURN server only relayed candidates are used. Once the channel is open it prints
// "OPEN", sends MESSAGES numbered messages and checks that the other side's arrive complete
// and in order ("RECEIVED n" when all have); "CLOSED" once the channel has closed, then it
// exits 0. Failures print "FAIL reason" and exit 1.
import { createRequire } from "node:module";
import { createInterface } from "node:readline";

const [library, mode, turnUrl, username, credential] = process.argv.slice(2);
const { RTCPeerConnection } =
  library === "wrtc" ? createRequire(import.meta.url)("@roamhq/wrtc") : await import("werift");

// Mixed sizes up to 65,536 bytes, each text fixed by side and number so that loss, damage and
// reordering show; the C++ side builds the same ones.
const MESSAGES = 1000;
const SIZES = [1, 17, 100, 1199, 1200, 1500, 4096, 16383, 16384, 32768, 65535, 65536];
function message(side, i) {
  const size = SIZES[i % SIZES.length];
  const head = `${side}:${i}:`.slice(0, size);
  return head + String.fromCharCode(97 + (i % 26)).repeat(size - head.length);
}

const say = (line) => process.stdout.write(line + "\n");
const fail = (reason) => {
  say("FAIL " + reason);
  process.exit(1);
};
setTimeout(() => fail("timeout"), 90_000).unref();

const relay = Boolean(turnUrl);
const config = relay
  ? { iceServers: [{ urls: [turnUrl], username, credential }], iceTransportPolicy: "relay" }
  : { iceServers: [] };
// werift leaves loopback out unless bound to it; the binding ignores the option.
const pc = new RTCPeerConnection({ ...config, iceInterfaceAddresses: { udp4: "127.0.0.1" } });

// Candidates on loopback only (a relayed one is there too: the server relays on 127.0.0.1).
const loopbackOnly = (sdp) =>
  sdp
    .split("\r\n")
    .filter((l) => !l.startsWith("a=candidate:") || (l.includes(" 127.0.0.1 ") &&
                                                      (!relay || l.includes(" typ relay"))))
    .join("\r\n");

const lines = createInterface({ input: process.stdin });
lines.on("close", () => fail("input ended"));
const nextLine = () => new Promise((resolve) => lines.once("line", resolve));

function serve(channel) {
  let received = 0;
  channel.onmessage = (event) => {
    const data = typeof event.data === "string" ? event.data : Buffer.from(event.data).toString();
    if (data !== message("ours", received)) {
      fail(`message ${received} differs (${data.length} bytes)`);
    }
    received += 1;
    if (received === MESSAGES) {
      say("RECEIVED " + received);
    }
  };
  channel.onclose = () => {
    say("CLOSED");
    setTimeout(() => {
      pc.close();
      process.exit(received === MESSAGES ? 0 : 1);
    }, 200);
  };
  const start = () => {
    say("OPEN");
    for (let i = 0; i < MESSAGES; i += 1) {
      channel.send(message("theirs", i));
    }
  };
  if (channel.readyState === "open") {
    start();
  } else {
    channel.onopen = start;
  }
}

async function gathered() {
  if (pc.iceGatheringState === "complete") {
    return;
  }
  await new Promise((resolve) => {
    pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && resolve();
  });
}

pc.onconnectionstatechange = () => pc.connectionState === "failed" && fail("connection failed");
if (mode === "answer") {
  pc.ondatachannel = (event) => serve(event.channel);
  const offer = JSON.parse(await nextLine());
  await pc.setRemoteDescription({ type: "offer", sdp: loopbackOnly(offer) });
  await pc.setLocalDescription(await pc.createAnswer());
  await gathered();
  say("ANSWER " + JSON.stringify(loopbackOnly(pc.localDescription.sdp)));
} else {
  serve(pc.createDataChannel("quillmere-v1"));
  await pc.setLocalDescription(await pc.createOffer());
  await gathered();
  say("OFFER " + JSON.stringify(loopbackOnly(pc.localDescription.sdp)));
  const answer = JSON.parse(await nextLine());
  await pc.setRemoteDescription({ type: "answer", sdp: loopbackOnly(answer) });
}
