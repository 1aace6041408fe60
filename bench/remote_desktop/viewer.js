// The viewer side of the remote-desktop benchmark, in real mode on $DISPLAY:
//
//   quillmere viewer.js
//
// Offers the link (the viewer's offer receives video) and prints `control <socket> <token>` and
// `offer <JSON>`; the benchmark brings the host's answer as the control request "answer" {sdp}.
// Once the link is open the viewer window opens (view only) and shows the host's picture until
// the process is stopped.
import { PrivateLinkNative as link, RemoteDesktopViewerNative as viewer, UiControlNative as control }
  from "quillmere-native";

const id = "bench-viewer";
const say = (...parts) => console.log(parts.join(" "));

const opened = new Promise((resolve) => {
  link.onEvent((e) => {
    say("link", JSON.stringify(e));
    if (e.event === "open") resolve();
  });
});
viewer.onEvent((e) => say("viewer", JSON.stringify(e)));

const server = await control.startServer({ bundleId: "bench.remote-desktop", appVersion: "1" });
control.onRequest(async (request) => {
  if (request.method !== "answer") {
    await control.respond(request.reqId, { ok: false, error: { code: "invalid_params" } });
    return;
  }
  try {
    await link.acceptAnswer(id, request.params.sdp);
    await control.respond(request.reqId, { ok: true, data: {} });
  } catch (e) {
    say("failed", e.message);
    await control.respond(request.reqId, { ok: false, error: { code: "internal_error" } });
  }
});
await link.createSession({ sessionId: id, project: "@remote-desktop" });
const offer = await link.createOffer(id);
say("control", server.sockPath, server.token);
say("offer", JSON.stringify(offer.sdp));
await opened;
await link.setSessionAuthenticated(id, true);
try {
  await viewer.openWindow({ sessionId: id, deviceId: "bench-host", deviceName: "bench host",
                            viewOnly: true });
  say("window", "open");
} catch (e) {
  say("failed", e.message);
}
