// One side of a remote-desktop session between two application processes in real mode on
// $DISPLAY; the argument names the role, "host" or "viewer". The viewer offers (its offer
// receives the video) and the host answers; the test carries the descriptions and the pairing
// request through the control sockets. The host lets a peer in only once its owner has
// confirmed the pairing code; a refused peer's link is closed. Link and viewer events are printed.
import { PrivateLinkNative as link, RemoteDesktopHostNative as host,
         RemoteDesktopViewerNative as viewer, UiControlNative as control } from "quillmere-native";

const role = framework.args[0];
const id = `rd-${role}`;
const say = (record) => console.log(JSON.stringify(record));

let linkClosed;
const linkDone = new Promise((resolve) => (linkClosed = resolve));
link.onEvent((e) => {
  if (e.sessionId === id && ["open", "closed", "error"].includes(e.event)) {
    say({ step: e.event, code: e.code ?? null });
  }
  if (e.sessionId === id && e.event === "closed") {
    linkClosed();
  }
});
viewer.onEvent((e) => say({ step: "viewer", event: e.event, reason: e.reason ?? null }));
host.onEvent((e) => say({ step: "host", event: e.event, reason: e.reason ?? null }));

// "pair" and "view" resolve with null, or with the error code that stopped them (the control
// socket carries only its own error codes).
const pair = async (params) => {
  try {
    await host.authenticate(params.peer, params.code);
    const status = await host.status();
    await host.attach(id, status.displays[0].id);
    return null;
  } catch (e) {
    await link.closeSession(id).catch(() => {});
    return e.message;
  }
};
const view = async () => {
  try {
    await link.setSessionAuthenticated(id, true);
    await viewer.openWindow({ sessionId: id, deviceId: "host", deviceName: "rd host",
                              viewOnly: true });
    return null;
  } catch (e) {
    return e.message;
  }
};
const answers = {
  offer: async (params) => (await link.acceptOffer(id, params.sdp)).sdp,
  answer: async (params) => { await link.acceptAnswer(id, params.sdp); },
  pair,
  view,
};

let finish;
const finished = new Promise((resolve) => (finish = resolve));
control.onRequest(async (req) => {
  if (req.method === "leave") {
    // Exits mid-session, as a user quitting the application does.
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

const instance = await control.startServer({ bundleId: `test.rd.${role}`, appVersion: "1" });
await link.createSession({ sessionId: id, project: "@remote-desktop" });
const offer = role === "viewer" ? (await link.createOffer(id)).sdp : null;
say({ step: "ready", sockPath: instance.sockPath, token: instance.token, offer });
await finished;
await viewer.closeWindow(id, "user_disconnect");
await host.disconnect(id, "user_disconnect");
await link.closeSession(id).catch(() => {});
await linkDone;
await control.stopServer();
framework.exit(0);
