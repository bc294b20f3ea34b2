#!/usr/bin/env python3
"""Check the key hash and the probe lengths of the module's tables.

    python3 tools/checks/hash_tables.py [--wheel PATH] [--keys N] [--seeds S]

Builds tools/native/hash_tables.cpp (the module's own headers, without the
interpreter) into build/hash-tables with the C++ compiler ($CXX, else c++), then:

1. SipHash: the reference vectors of SipHash-2-4 (key 00..0f; the empty message and
   the 15 bytes 00..0e), and, for messages of 1 to 64 bytes, SipHash-1-3 or -2-4 under
   the key 0 against the running interpreter's own hash of bytes with
   PYTHONHASHSEED=0, whichever of the two it uses (sys.hash_info.algorithm);
2. probe lengths over N (default 1,000,000) dotted module paths such as
   `acme.billing.services.invoice_12.InvoiceRenderer`, for S (default 4) random
   secrets: the longest probe sequence of a successful lookup in the map index at its
   fullest (load 7/8, just before it doubles) and after the last key, and in the walk
   index. It prints them, and fails if one exceeds the bound a Robin Hood table gets
   at that load with a pseudo-random hash (measured: 40 to 56 at the fullest, 10 to 13
   at the end, where plain linear probing took 540 to 730 and 34 to 57).

The --wheel argument, given by tools/run_tests.py to every check, is not needed.
"""
from __future__ import annotations

import argparse
import os
import random
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "tools", "native", "hash_tables.cpp")
WORK = os.path.join(ROOT, "build", "hash-tables")

REFERENCE = {"siphash24-reference-0": "726fdb47dd0e0e31", "siphash24-reference-15": "a129ca6149be45e5"}
FULLEST_BOUND = 96  # slots, at load 7/8
FINAL_BOUND = 32  # slots, at the load after the last key (below 1/2 for 10^6 keys)


class CheckFailed(Exception):
    pass


def build():
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not cxx:
        raise CheckFailed("no C++ compiler found (set CXX)")
    os.makedirs(WORK, exist_ok=True)
    exe = os.path.join(WORK, "hash_tables")
    cmd = [cxx, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wold-style-cast", "-Werror",
           "-I", os.path.join(ROOT, "src"), SOURCE, "-o", exe]
    print("+", " ".join(cmd), flush=True)
    if subprocess.run(cmd).returncode != 0:
        raise CheckFailed("the measuring program does not build")
    return exe


def check_vectors(exe):
    out = subprocess.run([exe, "vectors"], capture_output=True, text=True, check=True).stdout.split("\n")
    for line in out[:2]:
        name, value = line.split()
        if REFERENCE[name] != value:
            raise CheckFailed(f"{name}: {value}, the reference gives {REFERENCE[name]}")
    ours = {int(n): (int(a), int(b)) for n, a, b in (line.split() for line in out[2:] if line)}
    algorithm = sys.hash_info.algorithm
    column = {"siphash13": 0, "siphash24": 1}.get(algorithm)
    if column is None:
        print(f"SipHash reference vectors: ok; this interpreter hashes with {algorithm}, not compared")
        return
    script = "import sys\nfor n in range(1, 65): print(n, hash(bytes(range(n))) % 2**64)"
    env = dict(os.environ, PYTHONHASHSEED="0")
    theirs = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    for line in theirs.stdout.split("\n"):
        if not line:
            continue
        n, value = (int(x) for x in line.split())
        mine = ours[n][column]
        # The interpreter never returns -1 as a hash; it gives -2 instead.
        if mine != value and not (mine == 2**64 - 1 and value == 2**64 - 2):
            raise CheckFailed(f"{algorithm} of {n} bytes: {mine}, the interpreter gives {value}")
    print(f"SipHash reference vectors and {algorithm} of 1 to 64 bytes against the interpreter: ok")


def dotted_paths(count):
    r = random.Random(14)
    orgs = ["acme", "globex", "initech", "umbrella", "hooli", "vandelay", "wayne", "stark", "tyrell", "cyberdyne"]
    areas = ["billing", "accounts", "orders", "catalog", "search", "auth", "users", "reports", "payments",
             "shipping", "inventory", "notifications", "analytics", "admin", "api", "storage", "audit",
             "pricing", "support", "sync"]
    layers = ["services", "repositories", "adapters", "handlers", "domain", "infra", "views", "tasks", "clients",
              "models"]
    nouns = ["Invoice", "Account", "Order", "Product", "Query", "Token", "User", "Report", "Payment", "Parcel",
             "Stock", "Message", "Event", "Setting", "Request", "Blob", "Record", "Price", "Ticket", "Batch"]
    roles = ["Service", "Repository", "Factory", "Client", "Handler", "Renderer", "Validator", "Gateway", "Cache",
             "Mapper"]
    keys = set()
    while len(keys) < count:
        module = r.choice(nouns).lower() + ("_%d" % r.randrange(100) if r.random() < 0.5 else "")
        keys.add("%s.%s.%s.%s.%s%s" % (r.choice(orgs), r.choice(areas), r.choice(layers), module, r.choice(nouns),
                                       r.choice(roles)))
    return sorted(keys)


def check_probes(exe, count, seeds):
    path = os.path.join(WORK, "keys.txt")
    with open(path, "w") as f:
        f.write("\n".join(dotted_paths(count)) + "\n")
    try:
        out = subprocess.run([exe, "probes", path, str(seeds)], capture_output=True, text=True, check=True).stdout
    finally:
        os.remove(path)  # 44 MB for 10^6 keys, made anew by each run
    worst = {"map-fullest-longest": 0, "map-longest": 0, "walk-longest": 0}
    for line in out.split("\n"):
        if not line:
            continue
        print(line)
        fields = line.split()
        values = dict(zip(fields[0::2], fields[1::2]))
        for name in worst:
            worst[name] = max(worst[name], int(values[name]))
    print(f"longest probe over {count} dotted module paths, {seeds} secrets: map index {worst['map-fullest-longest']}"
          f" at load 7/8, {worst['map-longest']} after the last key; walk index {worst['walk-longest']}")
    if worst["map-fullest-longest"] > FULLEST_BOUND:
        raise CheckFailed(f"map index at load 7/8: longest probe {worst['map-fullest-longest']} > {FULLEST_BOUND}")
    for name in ("map-longest", "walk-longest"):
        if worst[name] > FINAL_BOUND:
            raise CheckFailed(f"{name}: {worst[name]} > {FINAL_BOUND}")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--wheel", help="ignored: the check builds from the headers")
    ap.add_argument("--keys", type=int, default=1_000_000)
    ap.add_argument("--seeds", type=int, default=4)
    args = ap.parse_args(argv)
    try:
        exe = build()
        check_vectors(exe)
        check_probes(exe, args.keys, args.seeds)
    except (CheckFailed, subprocess.CalledProcessError) as exc:
        print(f"hash_tables check FAILED: {exc}", file=sys.stderr)
        return 1
    print("hash_tables check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
