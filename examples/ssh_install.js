// Runs the enterprise installer on a machine over SSH and prints what happens:
//
//   quillmere examples/ssh_install.js HOST [USER] [PORT] [IDENTITY_FILE] [ENROLL_HOST] [TOKEN]
//
// The remote side must provide /usr/local/bin/quillmere-enterprise-install. Password and
// passphrase prompts are reported and the run is then cancelled: this bundle has no way to ask
// you for a secret, and it never takes one on its command line.
import { SshInstallNative } from "quillmere-native";

const [host, user, port, identity, enrollHost, token] = framework.args;
if (host === undefined) {
  console.log("usage: quillmere examples/ssh_install.js HOST [USER] [PORT] [IDENTITY_FILE] [ENROLL_HOST] [TOKEN]");
  framework.exit(0);
}

const id = "example-" + Date.now();
const randomText = (n, digits) =>
  Array.from({ length: n }, () => digits[Math.floor(Math.random() * digits.length)]).join("");
const marker = "__QUILLMERE_SSH_READY_" + randomText(16, "0123456789abcdef") + "__";
const request = {
  id,
  host,
  user: user || null,
  port: port ? Number(port) : null,
  identity: identity || null,
  command: "/usr/local/bin/quillmere-enterprise-install https://" + (enrollHost || "quillmere.invalid") +
           "/i/" + (token || randomText(40, "abcdefghijklmnopqrstuvwxyz0123456789")),
  marker,
  timeoutMs: 120000,
};

const finished = new Promise((resolve) => {
  const stop = SshInstallNative.onEvent((event) => {
    if (event.id !== id) {
      return;
    }
    switch (event.event) {
      case "stdout":
      case "stderr":
        console.log(`  ${event.event}: ${event.line}`);
        break;
      case "passwordRequired":
        console.log(`  the server asks for a ${event.kind} (attempt ${event.attempt}); cancelling`);
        SshInstallNative.cancel(id, "password_cancelled");
        break;
      default:
        console.log(`  ${event.event}: ${JSON.stringify(event)}`);
        stop();
        resolve(event);
    }
  });
});

console.log(`Installing on ${user ? user + "@" : ""}${host}${port ? ":" + port : ""} ...`);
try {
  SshInstallNative.start(request);
} catch (e) {
  console.log(`  refused: ${e.message}`);
  framework.exit(1);
}
const end = await finished;
framework.exit(end.event === "exit" && end.code === 0 ? 0 : 1);
