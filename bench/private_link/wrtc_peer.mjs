// The libwebrtc side of the private-link figures: the same requests as peer.js, one JSON line
// each on stdin ({seq, method, params}), one reply line each on stdout ({seq, ok, data}).
// Argument: the node_modules folder that holds @roamhq/wrtc.
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

const require = createRequire(path.join(process.argv[2], "bench-peer.cjs"));
const { RTCPeerConnection } = require("@roamhq/wrtc");

const sessions = new Map(); // id -> {pc, dc, opened, onMessage, echo}

function message(seq, size) {
  const head = `${seq}:`;
  return head + "x".repeat(size - head.length);
}

function attach(s, dc) {
  s.dc = dc;
  dc.onopen = () => s.open();
  dc.onmessage = (e) => {
    if (s.echo) dc.send(e.data);
    if (s.onMessage) s.onMessage(e.data);
  };
}

// Non-trickle, as the private link is: the description once gathering has finished.
async function gathered(pc) {
  if (pc.iceGatheringState !== "complete") {
    await new Promise((resolve) => {
      pc.onicegatheringstatechange = () => pc.iceGatheringState === "complete" && resolve();
    });
  }
  return pc.localDescription.sdp;
}

// Waits until the channel buffers less than `limit`; polled, because the binding does not
// always report the low-water event.
async function roomFor(dc, limit) {
  while (dc.bufferedAmount >= limit) {
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

const ops = {
  async create({ id }) {
    const s = { pc: new RTCPeerConnection({ iceServers: [] }) };
    s.opened = new Promise((resolve) => (s.open = resolve));
    s.pc.ondatachannel = (e) => attach(s, e.channel);
    sessions.set(id, s);
    return {};
  },
  async offer({ id }) {
    const s = sessions.get(id);
    attach(s, s.pc.createDataChannel("quillmere-v1"));
    await s.pc.setLocalDescription(await s.pc.createOffer());
    return { sdp: await gathered(s.pc) };
  },
  async accept_offer({ id, sdp }) {
    const s = sessions.get(id);
    await s.pc.setRemoteDescription({ type: "offer", sdp });
    await s.pc.setLocalDescription(await s.pc.createAnswer());
    return { sdp: await gathered(s.pc) };
  },
  async accept_answer({ id, sdp }) {
    await sessions.get(id).pc.setRemoteDescription({ type: "answer", sdp });
    return {};
  },
  async wait_open({ id }) {
    await sessions.get(id).opened;
    return {};
  },
  async echo_server({ id }) {
    sessions.get(id).echo = true;
    return {};
  },
  async blast({ id, count, size, window }) {
    const dc = sessions.get(id).dc;
    for (let seq = 0; seq < count; seq++) {
      await roomFor(dc, window * size);
      dc.send(message(seq, size));
    }
    return { sent: count };
  },
  sink({ id, count, size }) {
    const s = sessions.get(id);
    return new Promise((resolve) => {
      let expected = 0;
      let bad = 0;
      s.onMessage = (text) => {
        if (text.length !== size || !text.startsWith(`${expected}:`)) bad++;
        expected++;
        if (expected === count) {
          s.onMessage = null;
          resolve({ received: expected, bad });
        }
      };
    });
  },
  async echo({ id, count, size, batch }) {
    const s = sessions.get(id);
    const samples = [];
    let seq = 0;
    for (let b = 0; b < count / batch; b++) {
      const start = performance.now();
      for (let i = 0; i < batch; i++) {
        const back = new Promise((resolve) => (s.onMessage = resolve));
        s.dc.send(message(seq++, size));
        await back;
      }
      samples.push((performance.now() - start) / batch);
    }
    s.onMessage = null;
    return { samples };
  },
  async close({ id }) {
    sessions.get(id).pc.close();
    sessions.delete(id);
    return {};
  },
};

const lines = readline.createInterface({ input: process.stdin });
lines.on("line", async (line) => {
  const { seq, method, params } = JSON.parse(line);
  try {
    const data = method === "quit" ? "bye" : await ops[method](params);
    process.stdout.write(JSON.stringify({ seq, ok: true, data }) + "\n");
    if (method === "quit") process.exit(0);
  } catch (e) {
    process.stdout.write(JSON.stringify({ seq, ok: false, error: { code: String(e) } }) + "\n");
  }
});
console.log(JSON.stringify({ ready: true }));
