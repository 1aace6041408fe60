// Starts the control server, answers every request from JavaScript, and stops on "quit".
import { UiControlNative } from "quillmere-native";

let finish;
const finished = new Promise((resolve) => (finish = resolve));
UiControlNative.onRequest(async (req) => {
  if (req.method === "quit") {
    await UiControlNative.respond(req.reqId, { ok: true, data: "bye" });
    finish();
    return;
  }
  if (req.method === "refuse") {
    await UiControlNative.respond(req.reqId, { ok: false, error: { code: "readonly_nav" } });
    return;
  }
  await UiControlNative.respond(req.reqId, {
    ok: true,
    data: { method: req.method, params: req.params, actor: req.actor, peerPid: req.peerPid },
  });
});
const instance = await UiControlNative.startServer({ bundleId: "test.echo", appVersion: "1" });
console.log(JSON.stringify({ sockPath: instance.sockPath, token: instance.token }));
await finished;
await UiControlNative.stopServer();
framework.exit(0);
