#!/usr/bin/env python3
"""Refuses an include that runs up the layers of driver/: a file of one
layer may include the headers of its own layer and of those below it.

    core    the reader, the interpreter, the checker, output, the command line
    cases   the generator, the hunt's streams, the reducer
    server  the component server and its protocol
    process starting a program, its sandbox, /proc, a program's output
    run     a run on a server, lockstep, a tool's prologue
    tools   the tools
    grade   grading a class: a submission's build, its verdicts, the outputs
    main    the thin mains (driver/main)
"""
import pathlib
import re
import sys

LAYERS = ["core", "cases", "server", "process", "run", "tools", "grade", "main"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"ordtest/([a-z]+)/[^"]+"', re.M)


def layer_of(path):
    parts = path.parts
    if parts[:2] == ("driver", "main"):
        return "main"
    if parts[:2] == ("driver", "ordtest") and len(parts) > 3:
        return parts[2]
    return None


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    bad = []
    for path in sorted((root / "driver").rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in"):
            continue
        rel = path.relative_to(root)
        layer = layer_of(rel)
        if layer not in LAYERS:
            bad.append(f"{rel}: not in a layer's folder ({', '.join(LAYERS)})")
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            if included not in LAYERS:
                bad.append(f"{rel}:{number}: includes a header of no layer: {line.strip()}")
            elif LAYERS.index(included) > LAYERS.index(layer):
                bad.append(f"{rel}:{number}: {layer} includes {included}, a layer above it: "
                           f"{line.strip()}")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
