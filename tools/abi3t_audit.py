#!/usr/bin/env python3
"""abi3audit on an abi3.abi3t wheel, less its one false finding.

    python tools/abi3t_audit.py WHEEL [--abi3audit PATH]

abi3audit knows abi3 and not yet abi3t, the stable ABI for the GIL and the free-threaded
builds (PEP 803), which is a subset of abi3: an abi3t module that passes abi3audit at its
level imports nothing outside abi3 of that level. Its one finding on this module is the
module's own export hook, PyModExport__holvek_core, which the module defines rather than
imports (abi3audit takes every Py* name of the dynamic symbol table for an interpreter
symbol). This script runs abi3audit with a JSON report and fails on anything else it
finds: another non-abi3 symbol, a symbol newer than the wheel's level, no extension
scanned. The release workflow runs it as cibuildwheel's audit command for the abi3t
wheel; tools/release_wheels.py runs it too, and checks every imported symbol against
CPython 3.15's own abi3t headers besides (audit_abi3t there), which this cannot do.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

# The symbols that the module exports, and that abi3audit reports as if it imported them.
EXPORTED = {"PyModExport__holvek_core"}


def findings(report, wheel):
    """What the report finds wrong with `wheel` besides EXPORTED: a list of texts."""
    m = re.search(r"-cp3(\d+)-abi3\.abi3t-", os.path.basename(wheel))
    if not m:
        return [f"{os.path.basename(wheel)} is not an abi3.abi3t wheel"]
    want = f"3.{m.group(1)}"
    results = [so["result"] for spec in report["specs"].values() for so in spec.get("wheel", [])]
    if not results:
        return [f"abi3audit scanned no extension in {os.path.basename(wheel)}"]
    problems = []
    for res in results:
        others = sorted(set(s["name"] if isinstance(s, dict) else str(s) for s in res["non_abi3_symbols"]) - EXPORTED)
        if others:
            problems.append(f"symbols outside abi3: {others}")
        if res["future_abi3_objects"]:
            problems.append(f"symbols newer than {want}: {res['future_abi3_objects']}")
        if res["baseline"] != want:
            problems.append(f"the module's level is {res['baseline']}, not {want}")
    return problems


def audit(wheel, abi3audit="abi3audit"):
    """Runs abi3audit on `wheel`; the findings besides the export hook (empty: passed)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "report.json")
        r = subprocess.run([abi3audit, "--verbose", "--summary", "--report", "--output", path, wheel])
        if not os.path.exists(path):
            return [f"abi3audit wrote no report (exit code {r.returncode})"]
        with open(path, encoding="utf-8") as f:
            report = json.load(f)
    return findings(report, wheel)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel")
    parser.add_argument("--abi3audit", default="abi3audit", help="the abi3audit command")
    args = parser.parse_args()
    problems = audit(args.wheel, args.abi3audit)
    if problems:
        for p in problems:
            print(f"abi3t audit FAILED: {os.path.basename(args.wheel)}: {p}", file=sys.stderr)
        return 1
    print(f"abi3t audit ok: {os.path.basename(args.wheel)}: abi3audit finds nothing but the module's export hook")
    return 0


if __name__ == "__main__":
    sys.exit(main())
