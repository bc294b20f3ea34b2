#!/usr/bin/env python3
"""Benchmark _holvek_core against the Python DI libraries and the hand-written limit.

    python bench/run.py [--quick] [--out DIR] [--only WORKLOAD]

Runs, in one process, every workload on _holvek_core, on every peer library that imports
on this interpreter (the ones missing are named as skipped) and on the hand-written limit:
the same work done with plain Python calls. Prints a markdown table of nanoseconds per
operation with the ratio to the limit, writes it to DIR/latest.md (with the machine and
interpreter above it), the raw numbers to DIR/latest.json and a chart to DIR/latest.png
(when matplotlib is installed). A full run into the default folder (bench/results) also
copies the tables into bench/README.md and their headline into the project README.

Workloads (see bench/README.md): 1 singleton, 2 transient, 3 transient with three
transient dependencies, 4 graph of 20 providers, 5 batch of 100 keys, 6 scale, 7 graph of
depth 8, 8 registration. On CPython 3.12 and later, workload 3 also runs in 1, 2, 4 and 8
isolated sub-interpreters at once (the interpreters rows). The code is the package
bench/holvek_bench/.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from holvek_bench.adapters import PEER_MODULES, PEERS  # noqa: E402  (for the smoke test)
from holvek_bench.cli import main  # noqa: E402

__all__ = ["PEERS", "PEER_MODULES", "main"]

if __name__ == "__main__":
    sys.exit(main(entry=os.path.abspath(__file__)))
