// Starts the control server and answers every request with what it was asked; "quit" ends it.
import { UiControlNative } from "quillmere-native";

let finish;
const finished = new Promise((resolve) => (finish = resolve));
UiControlNative.onRequest(async (req) => {
  await UiControlNative.respond(req.reqId, { ok: true, data: { method: req.method, params: req.params } });
  if (req.method === "quit") {
    finish();
  }
});
const instance = await UiControlNative.startServer({ bundleId: "test.acceptance", appVersion: "1" });
console.log(`ready ${instance.pid}`);
await finished;
await UiControlNative.stopServer();
framework.exit(0);
