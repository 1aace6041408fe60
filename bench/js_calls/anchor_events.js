// Anchor of the events (run by Node): a worker thread posts the same values to one listener
// on the main thread. Prints values per second, counted as they arrive.
const { Worker } = require("worker_threads");
const count = Number(process.argv[2] || 300000);
const worker = new Worker(
  `const { parentPort } = require("worker_threads");
   parentPort.once("message", (n) => {
     for (let i = 0; i < n; i++) {
       parentPort.postMessage({ event: "progress", downloadId: "d1", loadedBytes: i, totalBytes: n });
     }
   });`,
  { eval: true });
let received = 0;
let start = 0n;
worker.on("message", () => {
  if (++received === count) {
    console.log(count / (Number(process.hrtime.bigint() - start) / 1e9));
    process.exit(0);
  }
});
worker.on("online", () => {
  start = process.hrtime.bigint();
  worker.postMessage(count);
});
