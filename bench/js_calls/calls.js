// Call rates from JavaScript into a trivial native class.
import { BenchNative } from "bench-native";

function rate(count, ms) {
  return `${count} in ${ms} ms = ${ms > 0 ? Math.round((count / ms) * 1000) : "∞"} per second`;
}

const syncCount = 300000;
let start = Date.now();
for (let i = 0; i < syncCount; i++) BenchNative.ping(i);
console.log(`synchronous calls:                ${rate(syncCount, Date.now() - start)}`);

const objectArg = { id: "f3a1", tags: ["a", "b"], nested: { n: 1 } };
start = Date.now();
for (let i = 0; i < syncCount / 3; i++) BenchNative.ping(objectArg);
console.log(`synchronous calls, object arg:    ${rate(syncCount / 3, Date.now() - start)}`);

const roundTrips = 30000;
start = Date.now();
for (let i = 0; i < roundTrips; i++) await BenchNative.echo(i);
console.log(`async round trips, one at a time: ${rate(roundTrips, Date.now() - start)}`);

start = Date.now();
const batch = 1000;
for (let done = 0; done < roundTrips; done += batch) {
  await Promise.all(Array.from({ length: batch }, (_, i) => BenchNative.echo(i)));
}
console.log(`async round trips, ${batch} in flight: ${rate(roundTrips, Date.now() - start)}`);

// Events from a native thread into one JavaScript listener, counted as they arrive.
const eventCount = 300000;
let received = 0;
let lastLoaded = -1;
let inOrder = true;
const allArrived = new Promise((resolve) => {
  const stop = BenchNative.onEvent((e) => {
    inOrder = inOrder && e.loadedBytes === lastLoaded + 1;
    lastLoaded = e.loadedBytes;
    if (++received === eventCount) {
      stop();
      resolve();
    }
  });
});
start = Date.now();
BenchNative.emit(eventCount);
await allArrived;
console.log(`events into one listener:         ${rate(eventCount, Date.now() - start)}${inOrder ? "" : " (OUT OF ORDER)"}`);
