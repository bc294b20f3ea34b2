#!/usr/bin/env python3
"""Check that the source folders depend one way (docs/design.md).

    python3 tools/checks/layers.py [--wheel PATH ...]   (the wheels are not used)

src/interop/ (the Python-facing primitives) includes nothing from src/core/ or from the
module file; src/core/ includes nothing from the module file; and every quoted include
names a file that exists under src/. Exits non-zero, listing each offending line.
"""
from __future__ import annotations

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# For each folder, the folders its files may include from (besides their own).
ALLOWED = {
    "interop": set(),
    "core": {"interop"},
    "": {"core", "interop"},  # the module file, src/lib*.cpp
}


def layer_of(relpath: str) -> str:
    head = relpath.split("/", 1)[0]
    return head if "/" in relpath else ""


def offences():
    out = []
    for folder, _, files in os.walk(SRC):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp", ".h", ".c")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, SRC).replace(os.sep, "/")
            layer = layer_of(rel)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if not os.path.isfile(os.path.join(SRC, target)):
                        out.append(f"src/{rel}:{number}: includes {target}, which is not under src/")
                        continue
                    to = layer_of(target)
                    if to != layer and to not in ALLOWED[layer]:
                        out.append(f"src/{rel}:{number}: {layer or 'module'} includes {target} ({to or 'module'})")
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wheel", action="append", default=[], help="ignored: the check reads the sources")
    parser.parse_args()
    found = offences()
    for line in found:
        print(line)
    if found:
        print(f"layers: {len(found)} include(s) against the direction of the layers", file=sys.stderr)
        return 1
    print("layers: every include follows the direction module -> core -> interop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
