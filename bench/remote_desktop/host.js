// The host side of the remote-desktop benchmark, in real mode on $DISPLAY:
//
//   quillmere host.js OFFER_JSON
//
// Answers the viewer's offer (prints `answer <JSON>`), attaches the session as the remote-
// desktop host of the first display and streams until the process is stopped.
import { PrivateLinkNative as link, RemoteDesktopHostNative as host } from "quillmere-native";

const id = "bench-host";
const say = (...parts) => console.log(parts.join(" "));
const offer = JSON.parse(framework.args[0]);

link.onEvent((e) => say("link", JSON.stringify(e)));
host.onEvent((e) => say("host", JSON.stringify(e)));
await link.createSession({ sessionId: id, project: "@remote-desktop" });
const answer = await link.acceptOffer(id, offer);
const status = await host.status();
await host.attach(id, status.displays[0].id);
say("attached", status.displays[0].id);
say("answer", JSON.stringify(answer.sdp));
