// Anchor of the object-argument calls (run by Node): cloning the same object as often, the
// work of taking a structured value from one side to the other without a native boundary.
// Prints clones per second.
const count = Number(process.argv[2] || 100000);
const o = { id: "f3a1", tags: ["a", "b"], nested: { n: 1 } };
const start = process.hrtime.bigint();
for (let i = 0; i < count; i++) structuredClone(o);
console.log(count / (Number(process.hrtime.bigint() - start) / 1e9));
