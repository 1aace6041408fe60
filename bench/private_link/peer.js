// One side of the private-link figures: answers the runner's requests on the control socket
// and drives PrivateLinkNative sessions for it. Every request is {op, ...}; the reply data is
// what the op measured. Prints one line {sockPath, token} once the server is up.
import { PrivateLinkNative, UiControlNative } from "quillmere-native";

const opened = new Map();   // sessionId -> resolve of its "open" wait
const openings = new Map(); // sessionId -> promise settled at its "open"
const sinks = new Map();    // sessionId -> message handler
const echoes = new Set();   // sessionIds that send every message back

PrivateLinkNative.onEvent((e) => {
  if (e.event === "open") {
    const done = opened.get(e.sessionId);
    if (done) done();
  } else if (e.event === "message") {
    if (echoes.has(e.sessionId)) {
      PrivateLinkNative.sendData(e.sessionId, e.data).catch(() => {});
    }
    const sink = sinks.get(e.sessionId);
    if (sink) sink(e.data);
  }
});

// The filler is made once per size; each message starts with its sequence number.
const fillers = new Map();
function message(seq, size) {
  if (!fillers.has(size)) fillers.set(size, "x".repeat(size));
  const head = `${seq}:`;
  return head + fillers.get(size).slice(head.length);
}

// Sends `count` messages with at most `window` sendData calls unsettled. With more than one
// lane a frame sent again may land behind a later one, so lossy runs use one lane.
async function blast({ id, count, size, window }) {
  let next = 0;
  let failed = null;
  async function lane() {
    while (next < count && failed === null) {
      const seq = next++;
      const text = message(seq, size);
      for (;;) {
        try {
          await PrivateLinkNative.sendData(id, text);
          break;
        } catch (e) {
          // A frame the stack could not take within its deadline was not sent: send it again.
          if (e.message !== "backpressure_timeout") {
            failed = e.message;
            break;
          }
        }
      }
    }
  }
  await Promise.all(Array.from({ length: window }, lane));
  return failed === null ? { sent: count } : { failed };
}

// Settles once `count` messages have arrived, checking that they come complete and in order.
function sink({ id, count, size }) {
  return new Promise((resolve) => {
    let expected = 0;
    let bad = 0;
    sinks.set(id, (text) => {
      if (text.length !== size || !text.startsWith(`${expected}:`)) bad++;
      expected++;
      if (expected === count) {
        sinks.delete(id);
        resolve({ received: expected, bad });
      }
    });
  });
}

// Round trips of one message at a time; times are per batch of `batch`, in milliseconds per
// message, because Date.now() counts whole milliseconds.
async function echo({ id, count, size, batch }) {
  const samples = [];
  let seq = 0;
  for (let b = 0; b < count / batch; b++) {
    const start = Date.now();
    for (let i = 0; i < batch; i++) {
      const text = message(seq++, size);
      const back = new Promise((resolve) => sinks.set(id, resolve));
      await PrivateLinkNative.sendData(id, text);
      await back;
    }
    samples.push((Date.now() - start) / batch);
  }
  sinks.delete(id);
  return { samples };
}

const ops = {
  async create({ id }) {
    openings.set(id, new Promise((resolve) => opened.set(id, resolve)));
    await PrivateLinkNative.createSession({ sessionId: id });
    return {};
  },
  async offer({ id }) {
    return { sdp: (await PrivateLinkNative.createOffer(id)).sdp };
  },
  async accept_offer({ id, sdp }) {
    return { sdp: (await PrivateLinkNative.acceptOffer(id, sdp)).sdp };
  },
  async accept_answer({ id, sdp }) {
    await PrivateLinkNative.acceptAnswer(id, sdp);
    return {};
  },
  async wait_open({ id }) {
    await openings.get(id);
    return {};
  },
  async echo_server({ id }) {
    echoes.add(id);
    return {};
  },
  blast,
  sink,
  echo,
  async close({ id }) {
    await PrivateLinkNative.closeSession(id);
    return {};
  },
};

let finish;
const finished = new Promise((resolve) => (finish = resolve));
UiControlNative.onRequest(async (req) => {
  if (req.method === "quit") {
    await UiControlNative.respond(req.reqId, { ok: true, data: "bye" });
    finish();
    return;
  }
  try {
    const data = await ops[req.method](req.params);
    await UiControlNative.respond(req.reqId, { ok: true, data });
  } catch (e) {
    await UiControlNative.respond(req.reqId, { ok: false, error: { code: String(e.message) } });
  }
});
const instance = await UiControlNative.startServer({ bundleId: "bench.private_link", appVersion: "1" });
console.log(JSON.stringify({ sockPath: instance.sockPath, token: instance.token }));
await finished;
await UiControlNative.stopServer();
framework.exit(0);
