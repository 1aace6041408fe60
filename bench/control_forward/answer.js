// Starts the control server and answers every forwarded request at once; stops on "quit".
import { UiControlNative } from "quillmere-native";

let finish;
const finished = new Promise((resolve) => (finish = resolve));
UiControlNative.onRequest((req) => {
  UiControlNative.respond(req.reqId, { ok: true, data: req.reqId });
  if (req.method === "quit") {
    finish();
  }
});
const instance = await UiControlNative.startServer({ bundleId: "bench.answer", appVersion: "1" });
console.log(JSON.stringify({ sockPath: instance.sockPath, token: instance.token }));
await finished;
await UiControlNative.stopServer();
framework.exit(0);
