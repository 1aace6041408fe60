#!/usr/bin/env python3
"""Flags statements where a capturing lambda or a braced temporary shares a full-expression with
co_await. g++ 12 relocates such a temporary bit by bit and destroys it twice; name it first:

    auto work = [name = std::move(name)] { ... };
    auto waiting = runtime::spawn_blocking(std::move(work));
    auto result = co_await std::move(waiting);
"""
import re
import sys

OPEN = {"(": ")", "[": "]", "{": "}"}
CLOSE = {v: k for k, v in OPEN.items()}


def blank_comments_and_literals(text):
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j += 1
            out.append(c + " " * (j - i - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def statement_around(text, pos):
    # Backwards only parentheses and brackets nest: a brace always ends the previous statement.
    depth = 0
    start = pos
    while start > 0:
        c = text[start - 1]
        if c in ")]":
            depth += 1
        elif c in "([":
            if depth == 0:
                break
            depth -= 1
        elif c in ";{}" and depth == 0:
            break
        start -= 1
    depth = 0
    end = pos
    while end < len(text):
        c = text[end]
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        end += 1
    return start, end


LAMBDA = re.compile(r"(?:^|[(,=!&|?:{]|\breturn)\s*\[([^\[\]]*)\]\s*(?:\(|\{|mutable|->)")
# Captures by reference or of `this` make a trivially destructible closure, which is safe.
TRIVIAL_CAPTURE = re.compile(r"^\s*(?:(?:this|&\s*\w*)\s*(?:,\s*|$))*$")
BRACED = re.compile(r"(?:[\w>]\s*|[(,]\s*)\{")


def main(paths):
    """Prints each offending statement; exit status 1 when there is any."""
    found = 0
    for path in paths:
        raw = open(path, encoding="utf-8").read()
        text = blank_comments_and_literals(raw)
        seen = set()
        for m in re.finditer(r"\bco_await\b", text):
            start, end = statement_around(text, m.start())
            if (start, end) in seen:
                continue
            seen.add((start, end))
            stmt = text[start:end]
            risky = any(not TRIVIAL_CAPTURE.match(l.group(1)) for l in LAMBDA.finditer(stmt))
            if risky or BRACED.search(stmt):
                line = raw.count("\n", 0, m.start()) + 1
                print(f"{path}:{line}: {' '.join(stmt.split())[:160]}")
                found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
