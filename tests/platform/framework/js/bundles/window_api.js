// framework.window checks each call at once and throws a TypeError naming the call and the
// argument; a held listener keeps the application running until it lets go.
const w = framework.window;
const check = (ok, what) => { if (!ok) throw new Error("failed: " + what); };
const throws = (f, start) => {
  try {
    f();
  } catch (e) {
    check(e instanceof TypeError && e.message.startsWith(start), `${start}: got ${e.message}`);
    return;
  }
  check(false, `${start}: nothing thrown`);
};

check(JSON.stringify(Object.keys(w)) === JSON.stringify(["setTitle", "add", "update", "remove"]),
      "the window's functions");
const root = w.add({ kind: "view", identifier: "root", fill: true });
check(Number.isInteger(root) && root > 0, "add answers a view id");
const field = w.add({ kind: "textField", parent: root, value: "" });
check(field !== root, "ids differ");

throws(() => w.add({ kind: "slider" }), "framework.window.add: `spec`: `kind`: expected one of");
throws(() => w.add({ kind: "text", parent: 999 }), "framework.window.add: `spec`: `parent`: no such view");
throws(() => w.add({ kind: "button", onPress: 3 }), "framework.window.add: `spec`: `onPress`: expected a function");
throws(() => w.update(999, {}), "framework.window.update: `id`: no such view");
throws(() => w.update(field, { title: "x" }), "framework.window.update: `spec`: `title`: is not a member");
throws(() => w.setTitle(5), "framework.window.setTitle: `title`: expected a string");
try {
  w.add({ kind: "view", get frame() { throw new RangeError("getter"); } });
  check(false, "a throwing getter must throw");
} catch (e) {
  check(e instanceof RangeError, "the getter's own error comes through: " + e);
}

// Removing a view removes what is inside it.
w.remove(root);
throws(() => w.update(field, { value: "x" }), "framework.window.update: `id`: no such view");
throws(() => w.remove(root), "framework.window.remove: `id`: no such view");

// The listener holds the run open; dropping it with its view lets the application end.
const button = w.add({ kind: "button", title: "Go", onPress: () => {} });
setTimeout(() => w.remove(button), 50);
