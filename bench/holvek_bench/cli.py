"""The command line of bench/run.py and the order of a run."""

import argparse
import json
import os
import sys
import tempfile

from . import adapters, floor, report, scale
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
    sys.stderr.write("  timing %d cells in %d rounds\n" % (len(cells), timer.repeats))
    timed = timer.measure(cells, progress=lambda: sys.stderr.write("."))
    sys.stderr.write("\n")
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


def main(argv=None, entry=None):
    """Run the benchmark; `entry` is the script the scale subprocesses run (bench/run.py)."""
    args = parse_args(argv)
    if args.scale_child:
        print(json.dumps(scale.child(json.loads(args.scale_child))))
        return 0

    libs, mods, versions, skipped = libraries()
    convention = floor.convention(mods[OURS].Container().resolve)
    quick = args.quick
    timer = Timer(target_ns=2_000_000 if quick else 100_000_000, repeats=2 if quick else 7)
    run_rows = [r for r in ROWS if r.workload in args.only]
    notes = []
    results = time_rows(libs, mods, run_rows, timer, notes) if run_rows else {}
    notes.extend(floor_notes(run_rows))

    sizes = [1_000, 10_000] if quick else [1_000, 100_000, 1_000_000]
    reg_n = 10_000 if quick else 1_000_000
    scale_results = {}
    if "6" in args.only:
        timeout = 120 if quick else 900
        for job in scale.jobs(libs, sizes, reg_n, quick):
            r = scale.run_job(entry or os.path.abspath(sys.argv[0]), job, timeout)
            scale_results[(job["lib"], job["kind"], job["n"])] = r
            sys.stderr.write("  %-20s %-10s %9d %s\n" % (job["lib"], job["kind"], job["n"], r))
        absent = [lib for lib in scale.not_at_scale(libs) if lib not in (LIMIT, OURS)]
        if absent:
            notes.append(
                "scale: %s key their registries by type; 10^6 generated classes would measure class "
                "creation, so they are not run at scale" % ", ".join(absent)
            )

    md = ["# Benchmark results", ""]
    md.extend(report.machine_lines(versions, convention))
    md.append(
        "- Method: time.perf_counter_ns over calibrated loops (body unrolled %d×, names in locals, gc off), "
        "best of %d repeats of ≥ %.0f ms each, taken in rounds that time every cell in turn; the empty loop "
        "(%.1f ns per iteration, i.e. %.2f ns per op) is subtracted. Scale rows: one fresh subprocess per "
        "cell, best of %s passes."
        % (UNROLL, timer.repeats, timer.target_ns / 1e6, timer.empty_ns, timer.empty_ns / UNROLL,
           "2" if quick else "5 to 7")
    )
    if quick:
        md.append("- Quick run (--quick): few iterations and small sizes; the numbers are only a smoke test.")
    md.append("- Skipped peers: " + ("; ".join(skipped) if skipped else "none"))
    md.append("")
    if results:
        md.extend(report.main_table(libs, results))
        md.append("")
    if scale_results:
        scale_libs = [lib for lib in libs if any(k[0] == lib for k in scale_results)]
        md.extend(report.scale_table(scale_results, scale_libs))
        md.append("")
    targets = report.target_lines(results, scale_results, sizes, reg_n, convention)
    if targets:
        md.extend(["Targets:", ""] + targets + [""])
    if notes:
        md.extend(["Notes:", ""] + ["- " + n for n in notes] + [""])
    text = "\n".join(md)

    os.makedirs(args.out, exist_ok=True)
    chart_msg = report.write_chart(os.path.join(args.out, "latest.png"), libs, results, scale_results, sizes)
    if chart_msg.startswith("chart written"):
        text += "\n![benchmark chart](latest.png)\n"
    with open(os.path.join(args.out, "latest.md"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(args.out, "latest.json"), "w", encoding="utf-8") as f:
        json.dump(
            {
                "quick": quick,
                "interpreter": "%s %s" % (sys.implementation.name, ".".join(map(str, sys.version_info[:3]))),
                "calling_convention": convention,
                "libraries": versions,
                "skipped": skipped,
                "empty_loop_ns_per_iteration": timer.empty_ns,
                "unroll": UNROLL,
                "results_ns_per_op": results,
                "scale": [dict(lib=k[0], kind=k[1], n=k[2], **v) for k, v in scale_results.items()],
            },
            f,
            indent=1,
        )
    if not quick and os.path.abspath(args.out) == os.path.abspath(DEFAULT_OUT) and args.only == set(WORKLOAD_NAMES):
        report.publish_to_readmes(text)
    print(text)
    print(chart_msg)
    print("results written to %s" % os.path.join(args.out, "latest.md"))
    return 0
