#include "platform/framework/js/prelude.hpp"

namespace framework::js {

std::string_view prelude_source() {
  return R"js((function (write) {
  "use strict";
  const plainKey = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
  function showError(e) {
    let head = `${e.name}: ${e.message}`;
    if (typeof e.stack === "string" && e.stack !== "") {
      const frames = e.stack.split("\n").map((l) => {
        const at = l.indexOf("@");
        return at < 0 ? l : at === 0 ? l.slice(1) : `${l.slice(0, at)} (${l.slice(at + 1)})`;
      });
      return head + "\n" + frames.map((l) => "    at " + l).join("\n");
    }
    if (e.line !== undefined) {
      return head + `\n    at ${e.sourceURL}:${e.line}`;
    }
    return head;
  }
  function show(v, depth, seen) {
    switch (typeof v) {
      case "string": return depth === 0 ? v : JSON.stringify(v);
      case "function": return v.name ? `[Function ${v.name}]` : "[Function]";
      case "bigint": return `${v}n`;
      case "symbol": return v.toString();
      case "object": break;
      default: return Object.is(v, -0) ? "-0" : String(v);
    }
    if (v === null) return "null";
    if (v instanceof Error) return showError(v);
    if (seen.includes(v)) return "[Circular]";
    if (depth > 5) return Array.isArray(v) ? "[Array]" : "[Object]";
    const inner = seen.concat([v]);
    if (Array.isArray(v)) {
      return "[" + v.map((x) => show(x, depth + 1, inner)).join(", ") + "]";
    }
    const parts = Object.keys(v).map((k) =>
        (plainKey.test(k) ? k : JSON.stringify(k)) + ": " + show(v[k], depth + 1, inner));
    const proto = Object.getPrototypeOf(v);
    const ctor = proto && proto !== Object.prototype && typeof proto.constructor === "function"
        ? proto.constructor.name + " " : "";
    return ctor + (parts.length === 0 ? "{}" : "{ " + parts.join(", ") + " }");
  }
  const format = (values) => values.map((v) => show(v, 0, [])).join(" ");
  const out = (...values) => write(1, format(values));
  const err = (...values) => write(2, format(values));
  globalThis.console = Object.freeze({ log: out, info: out, debug: out, error: err, warn: err });
  return format;
}))js";
}

}  // namespace framework::js
