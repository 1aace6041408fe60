import { PrivAuthNative, PushNative } from "quillmere-native";

console.log("PrivAuthNative:", Object.keys(PrivAuthNative));
try {
  await PrivAuthNative.status();
} catch (e) {
  console.log("status:", e.message);
}
const stop = PushNative.onEvent((e) => console.log("event", e));
stop();
