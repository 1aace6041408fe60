"""Generates channel frames and their expected wire text with Python's own json module.

Usage: channel_frame_reference.py SEED COUNT

Prints one JSON array of [input, expected] pairs (ASCII only). Each input is a frame written
the loose way a peer may write it (members shuffled, keys of other variants mixed in, absent
optionals as null, escapes, white space, sometimes the array form); expected is the compact
form: "type" first, then the variant's members in wire order, nested objects sorted by key.
"""

import json
import random
import sys

U8, U16, U32, U64 = 2**8 - 1, 2**16 - 1, 2**32 - 1, 2**64 - 1

# (key, kind, presence) in wire order; presence: required, optional, defaulted.
VARIANTS = {
    "auth_hello": [("version", U8, "required")]
    + [(k, "text", "required") for k in (
        "link_id", "project", "local_device_id", "remote_device_id",
        "local_dtls_fingerprint", "remote_dtls_fingerprint", "role", "nonce", "signature")],
    "auth_ack": [("version", U8, "required"), ("link_id", "text", "required"),
                 ("ok", "flag", "required"), ("error", "text", "optional")],
    "request": [("version", U8, "required"), ("request_id", "text", "required"),
                ("operation", "text", "required"), ("conversation_id", "text", "optional"),
                ("client_msg_id", "text", "optional"), ("params", "json", "defaulted")],
    "response": [("version", U8, "required"), ("request_id", "text", "required"),
                 ("ok", "flag", "required"), ("status", U16, "optional"),
                 ("code", "text", "optional"), ("result", "json", "optional"),
                 ("error", "text", "optional")],
    "event": [("version", U8, "required"), ("seq", U64, "required"),
              ("event_type", "text", "required"), ("conversation_id", "text", "optional"),
              ("request_id", "text", "optional"), ("payload", "json", "defaulted")],
    "ack": [("version", U8, "required"), ("last_seq", U64, "required")],
    "cancel": [("version", U8, "required"), ("request_id", "text", "required"),
               ("reason", "text", "optional")],
    "chunk": [("version", U8, "required"), ("msg_id", "text", "required"),
              ("index", U32, "required"), ("total", U32, "required"),
              ("data", "text", "required")],
}
ALL_KEYS = sorted({key for fields in VARIANTS.values() for key, _, _ in fields})

# Characters that stress escaping: the short escapes, other controls, DEL and C1 controls,
# solidus, line and paragraph separators, a BOM, and two- to four-byte UTF-8.
PIECES = ['a', 'Z', '0', ' ', '"', '\\', '/', '\b', '\t', '\n', '\f', '\r', '\x00', '\x01',
          '\x1f', '\x7f', '\x85', '\xa0', '\xe9', '\u2028', '\u2029', '\ufeff', '\u20ac',
          '\U0001f600', 'remote.', 'chat.send']


def text(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 8)))


def integer(rng, top):
    return rng.choice([0, 1, top, top - 1, rng.randrange(0, top + 1)])


def value(rng, depth=0):
    kinds = ["null", "flag", "int", "text"] + (["array", "object"] * 2 if depth < 4 else [])
    kind = rng.choice(kinds)
    if kind == "null":
        return None
    if kind == "flag":
        return rng.random() < 0.5
    if kind == "int":
        return rng.choice([0, -1, 2**63 - 1, -2**63, U64, rng.randrange(-2**63, 2**64)])
    if kind == "text":
        return text(rng)
    if kind == "array":
        return [value(rng, depth + 1) for _ in range(rng.randrange(0, 4))]
    # Insertion order is random, so the input's key order is too.
    keys = [rng.choice(["a", "b", "B", "", "\xe9", "aa", text(rng)])
            for _ in range(rng.randrange(0, 5))]
    return {k: value(rng, depth + 1) for k in keys}


def field_value(rng, kind):
    if kind == "text":
        return text(rng)
    if kind == "flag":
        return rng.random() < 0.5
    if kind == "json":
        return value(rng)
    return integer(rng, kind)


def loose(rng, v):
    if rng.random() < 0.5:
        return json.dumps(v, ensure_ascii=rng.random() < 0.5)
    return json.dumps(v, ensure_ascii=rng.random() < 0.5, separators=(", ", " : "))


def space(rng):
    return "".join(rng.choice(" \t\n\r") for _ in range(rng.randrange(0, 3)))


def compact(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def frame(rng):
    name = rng.choice(sorted(VARIANTS))
    fields = VARIANTS[name]
    held = {}  # key -> value; a missing key is an absent optional or a missing defaulted
    for key, kind, presence in fields:
        if presence == "required" or rng.random() < 0.6:
            held[key] = field_value(rng, kind)
        if presence == "optional" and held.get(key, 0) is None:
            del held[key]  # a null optional reads as absent

    expected = '{"type":' + compact(name)
    for key, kind, presence in fields:
        if key in held:
            expected += "," + compact(key) + ":" + compact(held[key])
        elif presence == "defaulted":
            expected += "," + compact(key) + ":null"
    expected += "}"

    if rng.random() < 0.2:
        elements = [name] + [held.get(key) for key, _, _ in fields]
        if fields[-1][2] == "defaulted" and fields[-1][0] not in held and rng.random() < 0.5:
            elements.pop()
        return space(rng) + "[" + ",".join(loose(rng, e) for e in elements) + "]" + space(rng), \
            expected

    members = [("type", name)] + list(held.items())
    for key, _, presence in fields:
        if presence == "optional" and key not in held and rng.random() < 0.5:
            members.append((key, None))
    own = {key for key, _, _ in fields}
    for _ in range(rng.randrange(0, 3)):
        members.append((rng.choice([k for k in ALL_KEYS if k not in own] + ["x"]), value(rng)))
    rng.shuffle(members)
    body = ",".join(space(rng) + loose(rng, k) + space(rng) + ":" + loose(rng, v)
                    for k, v in members)
    return space(rng) + "{" + body + "}" + space(rng), expected


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    print(json.dumps([frame(rng) for _ in range(count)]))


if __name__ == "__main__":
    main()
