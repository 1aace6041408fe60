// Call rates from JavaScript into a trivial native class, each measured over several rounds.
// Where a figure has an anchor (Node doing the same work), the anchor runs in the same round,
// right before ours, so that the machine's drift touches both alike. Bundle arguments choose
// the figures ("calls", "objects", "strings", "async", "events"); none runs them all.
import { BenchNative } from "bench-native";

const rounds = 5;
const chosen = framework.args;
const wanted = (name) => chosen.length === 0 || chosen.includes(name);

const perSecond = (count, ms) => (count / Math.max(ms, 0.5)) * 1000;
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const min = (xs) => sorted(xs)[0];
const k = (x) => `${(x / 1000).toFixed(0).padStart(6)}k`;

function report(label, ours, anchor, unit = k) {
  let line = `${label.padEnd(34)} min ${unit(min(ours))}/s  median ${unit(median(ours))}/s`;
  if (anchor !== undefined) {
    line += `   anchor min ${k(min(anchor))}/s  median ${k(median(anchor))}/s` +
        `   ratio (median) ${(median(ours) / median(anchor)).toFixed(2)}`;
  }
  console.log(line);
}

function timed(count, body) {
  const start = Date.now();
  body(count);
  return perSecond(count, Date.now() - start);
}

async function timedAsync(count, body) {
  const start = Date.now();
  await body(count);
  return perSecond(count, Date.now() - start);
}

if (wanted("calls")) {
  const ours = [];
  for (let r = 0; r < rounds; r++) {
    ours.push(timed(300000, (n) => { for (let i = 0; i < n; i++) BenchNative.ping(i); }));
  }
  report("synchronous calls, number arg", ours);
}

if (wanted("objects")) {
  // The anchor: Node cloning the same object as often (anchor_clone.js).
  const objectArg = { id: "f3a1", tags: ["a", "b"], nested: { n: 1 } };
  const ours = [];
  const anchor = [];
  for (let r = 0; r < rounds; r++) {
    anchor.push(BenchNative.cloneAnchor(100000));
    ours.push(timed(100000, (n) => { for (let i = 0; i < n; i++) BenchNative.ping(objectArg); }));
  }
  report("synchronous calls, object arg", ours, anchor.every((x) => x > 0) ? anchor : undefined);
}

if (wanted("strings")) {
  // Long texts both ways (to UTF-8 and back), in megabytes of JavaScript text per second.
  const texts = [["ASCII", "x".repeat(1 << 16)], ["non-ASCII", "é😀ab".repeat(1 << 13)]];
  for (const [name, text] of texts) {
    const ours = [];
    for (let r = 0; r < rounds; r++) {
      const rate = timed(2000, (n) => {
        for (let i = 0; i < n; i++) if (BenchNative.text(text).length !== text.length) throw new Error("lost text");
      });
      ours.push(rate * text.length * 2);  // bytes of UTF-16 text each way
    }
    report(`64 KiB ${name} text there and back`, ours, undefined,
           (x) => `${(x / 1e6).toFixed(0).padStart(5)} MB`);
  }
}

if (wanted("async")) {
  const single = [];
  const flight = [];
  const batch = 1000;
  for (let r = 0; r < rounds; r++) {
    single.push(await timedAsync(30000, async (n) => {
      for (let i = 0; i < n; i++) await BenchNative.echo(i);
    }));
    flight.push(await timedAsync(30000, async (n) => {
      for (let done = 0; done < n; done += batch) {
        await Promise.all(Array.from({ length: batch }, (_, i) => BenchNative.echo(i)));
      }
    }));
  }
  report("async round trips, one at a time", single);
  report(`async round trips, ${batch} in flight`, flight);
}

// Events from a native thread into one JavaScript listener, counted as they arrive.
function eventRound(count) {
  let received = 0;
  let lastLoaded = -1;
  let inOrder = true;
  return new Promise((resolve) => {
    const stop = BenchNative.onEvent((e) => {
      inOrder = inOrder && e.loadedBytes === lastLoaded + 1;
      lastLoaded = e.loadedBytes;
      if (++received === count) {
        stop();
        resolve(inOrder);
      }
    });
    BenchNative.emit(count);
  });
}

if (wanted("events")) {
  // The anchor: a Node worker thread posting the same values to a listener on the main thread.
  const ours = [];
  const anchor = [];
  let inOrder = true;
  for (let r = 0; r < rounds; r++) {
    anchor.push(BenchNative.eventAnchor(300000));
    ours.push(await timedAsync(300000, async (n) => { inOrder = (await eventRound(n)) && inOrder; }));
  }
  report(`events into one listener${inOrder ? "" : " (OUT OF ORDER)"}`, ours,
      anchor.every((x) => x > 0) ? anchor : undefined);
}
