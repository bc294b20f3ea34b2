"""The command line of bench/run.py and the order of a run."""

import argparse
import json
import os
import sys
import tempfile

from . import adapters, floor, made_keys, parallel, report, scale, threads
from .cases import probe
from .timing import UNROLL, Timer, make_loop
from .workloads import LIMIT, OURS, ROWS, WORKLOAD_NAMES, check_row

DEFAULT_OUT = os.path.join(report.BENCH_DIR, "results")


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Benchmark _holvek_core against its peers and the hand-written limit.")
    ap.add_argument("--quick", action="store_true", help="few iterations and small scale sizes (smoke test)")
    ap.add_argument(
        "--out",
        help="directory for latest.md, latest.json, latest.png (default: bench/results, "
        "or a folder in the temporary directory with --quick)",
    )
    ap.add_argument(
        "--only",
        action="append",
        metavar="WORKLOAD",
        help="run only this workload: 1-%d or %s (may be repeated)" % (len(WORKLOAD_NAMES), ", ".join(WORKLOAD_NAMES.values())),
    )
    ap.add_argument("--scale-child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.only:
        chosen = set()
        by_name = {v: k for k, v in WORKLOAD_NAMES.items()}
        for w in args.only:
            w = w.strip().lower()
            if w in WORKLOAD_NAMES:
                chosen.add(w)
            elif w in by_name:
                chosen.add(by_name[w])
            else:
                ap.error("unknown workload %r: choose from 1-%d or %s" % (w, len(WORKLOAD_NAMES), ", ".join(by_name)))
        args.only = chosen
    else:
        args.only = set(WORKLOAD_NAMES)
    if args.out is None:
        # a quick run must not overwrite the published results
        args.out = os.path.join(tempfile.gettempdir(), "holvek-bench-quick") if args.quick else DEFAULT_OUT
    return args


def dist_version(name):
    try:
        from importlib import metadata
    except ImportError:  # pragma: no cover
        return "?"
    try:
        return metadata.version(name)
    except Exception:
        return "?"


def libraries():
    """(the libraries of this run in column order, their imported modules, their versions,
    the skipped peers with the reason)."""
    libs, mods, versions, skipped = [], {}, {}, []
    for adapter in adapters.ALL:
        mod, why = adapters.import_library(adapter)
        if why is not None:
            skipped.append(why)
            continue
        libs.append(adapter.NAME)
        mods[adapter.NAME] = mod
        if adapter.DIST is not None:
            versions[adapter.NAME] = dist_version(adapter.DIST)
    return libs, mods, versions, skipped


def time_rows(libs, mods, run_rows, timer, notes):
    """{row: {lib: ns per op, or "error"}} for the rows of the main table."""
    results, cells = {}, {}  # cells: (row, lib) -> (loop, ns)
    for lib in libs:
        try:
            cases = adapters.BY_NAME[lib].cases(mods[lib])
        except Exception as exc:
            notes.append("%s: setup failed: %s: %s" % (lib, type(exc).__name__, exc))
            continue
        for row in run_rows:
            c = cases.get(row.id)
            if c is None:
                continue
            try:
                check_row(row.id, probe(c), probe(c))
            except Exception as exc:
                results.setdefault(row.id, {})[lib] = "error"
                notes.append("%s, %s: %s: %s" % (lib, row.id, type(exc).__name__, str(exc)[:120]))
                continue
            cells[(row.id, lib)] = (make_loop(c.pre, c.expr, c.ns), c.ns)
    cells.update(made_keys.making_cells(run_rows))
    sys.stderr.write("  timing %d cells in %d rounds\n" % (len(cells), timer.repeats))
    timed = timer.measure(cells, progress=lambda: sys.stderr.write("."))
    sys.stderr.write("\n")
    made_keys.subtract_making(timed, notes, UNROLL)
    for (row, lib), per_iteration in timed.items():
        results.setdefault(row, {})[lib] = per_iteration / UNROLL
    for row in run_rows:
        for lib in libs:
            v = results.get(row.id, {}).get(lib)
            if v is not None:
                sys.stderr.write("  %-20s %-14s %s\n" % (lib, row.id, v if isinstance(v, str) else "%.1f ns" % v))
    return results


def floor_notes(run_rows):
    if not any("floor" in row.id for row in run_rows):
        return []
    fl, why = floor.load()
    if fl is None:
        return ["floor rows: absent, the floor module was not built (%s)" % why]
    if not hasattr(fl, "same_fast"):
        return ["floor rows of METH_FASTCALL + METH_KEYWORDS: absent, the stable ABI of Python %d.%d has no "
                "METH_FASTCALL (it came with 3.10)" % sys.version_info[:2]]
    return []


def time_scale(run, entry):
    """Workload 6: every job in its own subprocess, into run.scale."""
    timeout = 120 if run.quick else 900
    for job in scale.jobs(run.libs, run.sizes, run.reg_n, run.quick):
        r = scale.run_job(entry, job, timeout)
        run.scale[(job["lib"], job["kind"], job["n"])] = r
        sys.stderr.write("  %-20s %-10s %9d %s\n" % (job["lib"], job["kind"], job["n"], r))
    absent = [lib for lib in scale.not_at_scale(run.libs) if lib not in (LIMIT, OURS)]
    if absent:
        run.notes.append(
            "scale: %s key their registries by type; 10^6 generated classes would measure class "
            "creation, so they are not run at scale" % ", ".join(absent)
        )


def time_interpreters(run):
    """The interpreters rows (workload 3 in K isolated sub-interpreters), into run.interpreters."""
    sys.stderr.write("  interpreters: workload 3 in %s isolated sub-interpreters\n"
                     % ", ".join(str(k) for k in parallel.KS))
    result, why = parallel.measure([LIMIT, OURS], run.quick, UNROLL, progress=lambda: sys.stderr.write("."))
    sys.stderr.write("\n")
    if result is None:
        run.notes.append("interpreters rows: absent, %s" % why)
        return
    run.interpreters = result
    for (lib, k), cell in sorted(result.cells.items()):
        sys.stderr.write("  %-20s K=%d %.2f M ops/s\n" % (lib, k, cell["ops_per_s"] / 1e6))
    note_shared_cores(run, "interpreters", max(parallel.KS))


def note_shared_cores(run, rows, most):
    """A note when this machine runs fewer threads at once than the `most` threads of the
    last of the `rows` rows."""
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    if cores and cores < most:
        run.notes.append("%s rows: this machine runs %d threads at once, so the %d %s of the last row share "
                         "cores" % (rows, cores, most, rows))


def time_threads(run, mod, workloads):
    """The threads rows (workloads 1 and 3 on K threads of a free-threaded interpreter), into run.threads."""
    if not any(row.workload in workloads for row in threads.ROWS):
        return
    sys.stderr.write("  threads: workloads 1 and 3 on %s threads\n" % ", ".join(str(k) for k in threads.KS))
    result, why = threads.measure(mod, workloads, run.quick, UNROLL, progress=lambda: sys.stderr.write("."))
    sys.stderr.write("\n")
    if result is None:
        if why is not None:
            run.notes.append("threads rows: absent, %s" % why)
        return
    run.threads = result
    for row_id, res in result.results.items():
        for (lib, k), cell in sorted(res.cells.items()):
            sys.stderr.write("  %-10s %-20s K=%d %.2f M ops/s\n" % (row_id, lib, k, cell["ops_per_s"] / 1e6))
    note_shared_cores(run, "threads", max(threads.KS))


def main(argv=None, entry=None):
    """Run the benchmark; `entry` is the script the scale subprocesses run (bench/run.py)."""
    args = parse_args(argv)
    if args.scale_child:
        print(json.dumps(scale.child(json.loads(args.scale_child))))
        return 0

    run = report.Run(args.quick)
    run.libs, mods, run.versions, run.skipped = libraries()
    run.convention = floor.convention(mods[OURS].Container().resolve)
    run.timer = Timer(target_ns=2_000_000 if run.quick else 100_000_000, repeats=2 if run.quick else 7)
    run_rows = [r for r in ROWS if r.workload in args.only]
    if run_rows:
        run.results = time_rows(run.libs, mods, run_rows, run.timer, run.notes)
    run.notes.extend(floor_notes(run_rows))
    if parallel.WORKLOAD in args.only:
        time_interpreters(run)
    time_threads(run, mods[OURS], args.only)
    if "6" in args.only:
        time_scale(run, entry or os.path.abspath(sys.argv[0]))

    text, chart_msg = report.write(run, args.out)
    if not run.quick and os.path.abspath(args.out) == os.path.abspath(DEFAULT_OUT) and args.only == set(WORKLOAD_NAMES):
        report.publish_to_readmes(text)
    print(text)
    print(chart_msg)
    print("results written to %s" % os.path.join(args.out, "latest.md"))
    return 0
