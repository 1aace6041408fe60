// A page's whole helper flow in a real run: a private directory and a vault round trip, then
// a helper started, driven with one command line, stopped, and its events checked.
import { LocalPrivacyNative as L } from "quillmere-native";

const [helper] = framework.args;
const fail = (what) => { throw new Error(what); };
const seen = [];
let exited;
const exit = new Promise((resolve) => { exited = resolve; });
let answered;
const answer = new Promise((resolve) => { answered = resolve; });
const stop = L.onEvent((e) => {
  seen.push(e);
  if (e.kind === "stdout") answered(JSON.parse(e.line));
  if (e.kind === "exit") exited(e);
});

const home = await L.storage({ section: "home", hash: "0123456789abcdef01234567" });
if (!home.endsWith("/privacy/0123456789abcdef01234567")) fail("home " + home);
if ((await L.storage({ section: "vault", value: "v1" })) !== "") fail("write answer");
if ((await L.storage({ section: "vault" })) !== "v1") fail("vault read");

const run = await L.spawnHelper({ helperPath: helper, env: { QUILLMERE_LOCAL_LLM_MODEL: "m" } });
if (typeof run !== "string") fail("run id");
try {
  await L.writePipe(run, "[1]");
  fail("array line accepted");
} catch (e) {
  if (e.message !== "invalid_line") fail("line error " + e.message);
}
if ((await L.writePipe(run, JSON.stringify({ command: "start" }))) !== undefined) fail("result");
const ready = await answer;
if (ready.state !== "ready" || ready.model !== "m") fail("answer " + JSON.stringify(ready));
await L.stopHelper(run, 5000);
const end = await exit;
if (end.runId !== run || end.code !== 0) fail("exit " + JSON.stringify(end));
if (seen[seen.length - 1].kind !== "exit") fail("exit not last");
stop();
framework.exit(0);
