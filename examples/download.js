// Downloads one file into the offline area and prints its progress:
//
//   quillmere examples/download.js URL [NAME] [MAX_BYTES]
//
// The file lands in ${dataDir}/offline/downloads/NAME (the last segment of the URL's path when
// no name is given). Plain http is allowed to 127.0.0.1 and localhost only, for local servers.
// Press Ctrl-C to stop early; a started download always ends with one of "completed",
// "failed" or "cancelled". With --headless nothing goes to the network: the offline fake takes
// the download and this bundle scripts its progress and completion.
import { OfflineNative } from "quillmere-native";

const [url, givenName, maxText] = framework.args;
if (url === undefined) {
  console.log("usage: quillmere examples/download.js URL [NAME] [MAX_BYTES]");
  framework.exit(0);
}

const lastSegment = (text) => {
  const path = text.replace(/[?#].*$/, "").replace(/^[a-z]+:\/\/[^/]*/, "");
  const segment = path.split("/").filter((s) => s.length > 0).pop() || "download";
  return segment.replace(/[^A-Za-z0-9._-]/g, "_");
};
const name = givenName || lastSegment(url);
const id = "example-" + Date.now();
const mib = (n) => (n / (1024 * 1024)).toFixed(1) + " MiB";
const started = Date.now();

const finished = new Promise((resolve) => {
  const stop = OfflineNative.onEvent((event) => {
    if (event.downloadId !== id) {
      return;
    }
    switch (event.event) {
      case "progress": {
        const share = event.totalBytes > 0
          ? ` of ${mib(event.totalBytes)} (${Math.floor((100 * event.loadedBytes) / event.totalBytes)}%)`
          : "";
        console.log(`  ${mib(event.loadedBytes)}${share}`);
        break;
      }
      case "completed": {
        const seconds = Math.max((Date.now() - started) / 1000, 0.001);
        console.log(`  completed: ${event.sizeBytes} bytes in ${seconds.toFixed(2)} s, sha256 ${event.sha256}`);
        stop();
        resolve(true);
        break;
      }
      default:
        console.log(`  ${event.event}: ${event.code || ""}`);
        stop();
        resolve(false);
    }
  });
});

console.log(`Downloading ${url} to \${dataDir}/offline/downloads/${name} ...`);
try {
  await OfflineNative.startDownload({
    downloadId: id,
    url,
    destPath: "${dataDir}/offline/downloads/" + name,
    maxBytes: maxText ? Number(maxText) : 2147483648,
    allowLoopbackHttp: true,
  });
} catch (e) {
  console.log(`  refused: ${e.message}`);
  framework.exit(1);
}
if (framework.harness !== undefined) {
  const fake = "quillmere-native/offline";
  await framework.harness.call(fake, "progress", id, 1048576);
  await framework.harness.call(fake, "completed", id, 2097152);
}
framework.exit((await finished) ? 0 : 1);
