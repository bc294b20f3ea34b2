"""Workload 6, scale: each measurement in a fresh subprocess (`run.py --scale-child JOB`),
so the growth of the resident size is the container's own.

The kinds of measurement, over the keys "k0" ... "k{N-1}":

- register: registering N providers, each naming the next key as its only dependency;
  the time per registration and the resident-size growth per provider;
- chain: resolving the head of a chain (each key depends on the next) with resolve;
- chain_plan: the same chain with resolve_many_plan([head]);
- graph_plan: a planned graph (key i needs keys i-1 and i//2) with resolve_many_plan.

The providers are the builtins `tuple` and `max`, so the time is the container's own.
Each library's adapter gives the operation (adapters/: `SCALE`, `scale_case`).
"""

import gc
import json
import os
import subprocess
import sys
import textwrap

from . import adapters
from .timing import best_pass, make_loop, run_loop

KINDS = ("chain", "chain_plan", "graph_plan")


def rss_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError, AttributeError):
        return None


def repeats_for(n, quick):
    if quick:
        return 2
    return 7 if n <= 100_000 else 5


def jobs(libs, sizes, reg_n, quick):
    """The jobs of a run: registration first, then each kind at each size."""
    scale_libs = [lib for lib in libs if getattr(adapters.BY_NAME[lib], "SCALE", ())]
    out = [(lib, "register", reg_n) for lib in scale_libs if "register" in adapters.BY_NAME[lib].SCALE]
    for kind in KINDS:
        for n in sizes:
            for lib in scale_libs:
                if kind in adapters.BY_NAME[lib].SCALE:
                    out.append((lib, kind, n))
    return [{"lib": lib, "kind": kind, "n": n, "quick": quick} for lib, kind, n in out]


def not_at_scale(libs):
    """The libraries of a run that have no scale measurements."""
    return [lib for lib in libs if not getattr(adapters.BY_NAME[lib], "SCALE", ())]


def child(job):
    """Run one scale measurement and return its numbers (runs in a subprocess)."""
    lib, kind, n, quick = job["lib"], job["kind"], job["n"], job["quick"]
    adapter = adapters.BY_NAME[lib]
    mod, _skip = adapters.import_library(adapter)
    keys = ["k%d" % i for i in range(n)]
    if kind == "register":
        # The keys and dep_keys lists exist before the first reading of the resident size
        # and are still alive at the second, so the growth is what the library allocated.
        pairs = [(keys[i], [keys[i + 1]] if i + 1 < n else []) for i in range(n)]
        c = adapter.scale_case(mod, kind, keys)
        ns = dict(c.ns, pairs=pairs)
        loop = make_loop("", "for k, dk in pairs:\n" + textwrap.indent(c.expr, "    "), ns, unroll=1)
        empty = make_loop("", "for k, dk in pairs:\n    pass", ns, unroll=1)
        gc.collect()
        t_empty = run_loop(empty, 1, ns, gc_off=False)
        gc.collect()
        before = rss_bytes()
        # the garbage collector stays on: what registration leaves to collect is its cost
        t = run_loop(loop, 1, ns, gc_off=False)
        gc.collect()
        after = rss_bytes()
        out = {"ns_per_op": max(t - t_empty, 0) / n}
        if before is not None and after is not None:
            out["bytes_per_provider"] = (after - before) / n
        return out
    c = adapter.scale_case(mod, kind, keys)
    loop = make_loop(c.pre, c.expr, c.ns, unroll=1)
    run_loop(loop, 1, c.ns)  # warm up, and fail here rather than inside the timing
    return {"ns_per_op": best_pass(loop, c.ns, repeats_for(n, quick)) / n}


def run_job(entry, job, timeout):
    """Run one job in a fresh interpreter through the entry script; a cell's numbers, or
    {"error": text} for a failure, a crash or a timeout."""
    cmd = [sys.executable, entry, "--scale-child", json.dumps(job)]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": "timed out after %d s" % timeout}
    if r.returncode != 0:
        lines = [x for x in r.stderr.strip().splitlines() if x.strip()]
        last = lines[-1] if lines else ""
        if r.returncode < 0:
            return {"error": "crashed (signal %d)" % -r.returncode}
        # the exception's class is enough for a table cell
        return {"error": last.split(":", 1)[0][:40] if last else "exit %d" % r.returncode}
    return json.loads(r.stdout.strip().splitlines()[-1])
