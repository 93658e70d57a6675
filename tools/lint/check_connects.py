#!/usr/bin/env python3
"""Every handler of the station runs behind the guard.

In src a handler of ours is connected with connectGuarded (src/core/guarded_connect.h). A plain
connect may only name a slot of Qt's own classes (&QProgressBar::setValue), which cannot throw.
A connect that must stay bare says why on the line above: "// unguarded: <why>".
Prints file:line for each offending connect and exits 1.
Usage: tools/lint/check_connects.py [FILE...]   (default: every C++ file of src git tracks)
"""
import os
import re
import subprocess
import sys
from pathlib import Path

CALL = re.compile(r"(?<![\w.>:])(?:QObject::)?connect\s*\(")
QT_SLOT = re.compile(r"^&\s*Q[A-Za-z0-9_]*::[A-Za-z_]\w*$")
CONNECTION_TYPE = re.compile(r"^Qt::\w+Connection$")
WAIVER = "// unguarded:"


def strip_comments_and_strings(text):
    """Blanks out comments and literals, keeping every offset and line break."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out[i:j] = " " * (j - i)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out[i:j] = [ch if ch == "\n" else " " for ch in text[i:j]]
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out[i + 1:j] = " " * (j - i - 1)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def arguments(code, start):
    """The top-level arguments of the call whose '(' is at start."""
    depth, args, begin = 0, [], start + 1
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                args.append(code[begin:i].strip())
                return args
        elif c == "," and depth == 1:
            args.append(code[begin:i].strip())
            begin = i + 1
    return args


def check(path):
    text = Path(path).read_text(encoding="utf-8")
    code = strip_comments_and_strings(text)
    lines = text.splitlines()
    found = []
    for m in CALL.finditer(code):
        args = arguments(code, m.end() - 1)
        if args and CONNECTION_TYPE.match(args[-1]):
            args = args[:-1]
        if len(args) < 3:
            continue
        handler = " ".join(args[-1].split())
        if QT_SLOT.match(handler):
            continue
        line = code.count("\n", 0, m.start()) + 1
        if line >= 2 and lines[line - 2].strip().startswith(WAIVER):
            continue
        shown = handler if len(handler) <= 60 else handler[:57] + "..."
        found.append(f"{path}:{line}: bare connect to '{shown}': use connectGuarded "
                     f"(src/core/guarded_connect.h) so the handler runs behind the guard")
    return found


def main(argv):
    files = argv[1:]
    if not files:
        os.chdir(Path(__file__).resolve().parents[2])
        files = subprocess.run(["git", "ls-files", "src/*.cpp", "src/*.h"], check=True,
                               capture_output=True, text=True).stdout.split()
    found = [f for path in files for f in check(path)]
    for f in found:
        print(f, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
