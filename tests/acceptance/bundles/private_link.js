// One side of a private link between two application processes; the argument names the role,
// "offerer" or "answerer". The test carries the descriptions between the two: it reads this
// side's lines and hands over the other side's through the control socket. Once the channel
// opens, each side sends one message; every message, error and close is printed. "quit" closes
// the session before exiting, "leave" exits with it open.
import { PrivateLinkNative as link, UiControlNative as control } from "quillmere-native";

const role = framework.args[0];
const say = (record) => console.log(JSON.stringify(record));

let finish;
const finished = new Promise((resolve) => (finish = resolve));
link.onEvent(async (event) => {
  if (event.sessionId !== role) {
    return;
  }
  if (event.event === "open") {
    await link.sendData(role, `hello from the ${role}`);
  } else if (event.event === "message") {
    say({ step: "message", data: event.data });
  } else if (event.event === "error" || event.event === "closed") {
    say({ step: event.event, code: event.code });
  }
});

const answers = {
  offer: async (params) => (await link.acceptOffer(role, params.sdp)).sdp,
  answer: async (params) => (await link.acceptAnswer(role, params.sdp)).remoteDtlsFingerprint,
};
control.onRequest(async (req) => {
  if (req.method === "leave") {
    // Exits with the session still open, as a user quitting mid-session does.
    await control.respond(req.reqId, { ok: true, data: null });
    framework.exit(0);
    return;
  }
  if (req.method === "quit") {
    await control.respond(req.reqId, { ok: true, data: null });
    finish();
    return;
  }
  try {
    const data = await answers[req.method](req.params);
    await control.respond(req.reqId, { ok: true, data: data ?? null });
  } catch (e) {
    await control.respond(req.reqId, { ok: false, error: { code: e.message } });
  }
});

const instance = await control.startServer({ bundleId: "test.link", appVersion: "1" });
const session = await link.createSession({ sessionId: role });
const offer = role === "offerer" ? (await link.createOffer(role)).sdp : null;
say({ step: "ready", sockPath: instance.sockPath, token: instance.token, offer,
      fingerprint: session.localDtlsFingerprint });
await finished;
// A refused peer has ended the session already.
await link.closeSession(role).catch(() => {});
await control.stopServer();
framework.exit(0);
