"""The report: the header lines, the tables, the targets, the chart and the README rewrite."""

import json
import os
import platform
import sys
import textwrap

from . import floor, threads
from .timing import UNROLL
from .workloads import LIMIT, OURS, ROW_BY_ID, ROWS

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README_BEGIN = "<!-- latest results: begin -->"
README_END = "<!-- latest results: end -->"


class Run:
    """What a run measured, and what the report says about it."""

    def __init__(self, quick):
        self.quick = quick
        self.sizes = [1_000, 10_000] if quick else [1_000, 100_000, 1_000_000]
        self.reg_n = 10_000 if quick else 1_000_000
        self.libs, self.versions, self.skipped = [], {}, []
        self.convention = None
        self.timer = None
        self.results = {}  # row -> lib -> ns per op, or an error text
        self.scale = {}  # (lib, kind, n) -> {"ns_per_op": ..., "bytes_per_provider": ...} or {"error": ...}
        self.interpreters = None  # parallel.Result of the interpreters rows
        self.threads = None  # threads.Threads of the threads rows
        self.notes = []


def markdown(run):
    timer = run.timer
    md = ["# Benchmark results", ""]
    md.extend(machine_lines(run.versions, run.convention))
    md.append(
        "- Method: time.perf_counter_ns over calibrated loops (body unrolled %d×, names in locals, gc off), "
        "best of %d repeats of ≥ %.0f ms each, taken in rounds that time every cell in turn; the empty loop "
        "(%.1f ns per iteration, i.e. %.2f ns per op) is subtracted. Scale rows: one fresh subprocess per "
        "cell, best of %s passes."
        % (UNROLL, timer.repeats, timer.target_ns / 1e6, timer.empty_ns, timer.empty_ns / UNROLL,
           "2" if run.quick else "5 to 7")
    )
    if run.interpreters is not None:
        md.append(interpreters_method(run.interpreters))
    if run.threads is not None:
        md.append(threads.method_line(run.threads))
    if run.quick:
        md.append("- Quick run (--quick): few iterations and small sizes; the numbers are only a smoke test.")
    md.append("- Skipped peers: " + ("; ".join(run.skipped) if run.skipped else "none"))
    md.append("")
    if run.results:
        md.extend(main_table(run.libs, run.results) + [""])
    if run.scale:
        scale_libs = [lib for lib in run.libs if any(k[0] == lib for k in run.scale)]
        md.extend(scale_table(run.scale, scale_libs) + [""])
    if run.interpreters is not None:
        md.extend(interpreters_table(run.interpreters) + [""])
    if run.threads is not None:
        md.extend(threads.table(run.threads) + [""])
    targets = target_lines(run.results, run.scale, run.sizes, run.reg_n, run.convention)
    targets += interpreters_targets(run.interpreters)
    targets += threads.targets(run.threads)
    if targets:
        md.extend(["Targets:", ""] + targets + [""])
    if run.notes:
        md.extend(["Notes:", ""] + ["- " + n for n in run.notes] + [""])
    return "\n".join(md)


def write(run, out):
    """Write latest.md, latest.json and latest.png to the folder `out`; returns the report
    and what became of the chart."""
    text = markdown(run)
    os.makedirs(out, exist_ok=True)
    chart_msg = write_chart(os.path.join(out, "latest.png"), run.libs, run.results, run.scale, run.sizes)
    if chart_msg.startswith("chart written"):
        text += "\n![benchmark chart](latest.png)\n"
    with open(os.path.join(out, "latest.md"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(out, "latest.json"), "w", encoding="utf-8") as f:
        json.dump(
            {
                "quick": run.quick,
                "interpreter": "%s %s" % (platform.python_implementation(), platform.python_version()),
                "calling_convention": run.convention,
                "libraries": run.versions,
                "skipped": run.skipped,
                "empty_loop_ns_per_iteration": run.timer.empty_ns,
                "unroll": UNROLL,
                "results_ns_per_op": run.results,
                "scale": [dict(lib=k[0], kind=k[1], n=k[2], **v) for k, v in run.scale.items()],
                "interpreters": None if run.interpreters is None else run.interpreters.as_json(),
                "threads": None if run.threads is None else run.threads.as_json(),
            },
            f,
            indent=1,
        )
    return text, chart_msg


def machine_lines(versions, convention):
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        cpu = platform.processor() or "unknown"
    try:
        nproc = len(os.sched_getaffinity(0))
    except AttributeError:
        nproc = os.cpu_count()
    return [
        "- Machine: %s, nproc %s, %s %s" % (cpu, nproc, platform.system(), platform.machine()),
        "- Interpreter: %s %s%s" % (platform.python_implementation(), platform.python_version(), threads.build_note()),
        "- Libraries: " + ", ".join("%s %s" % kv for kv in versions.items()),
        "- Calling convention of Container's methods: %s" % (convention or "unknown"),
    ]


def fmt_ns(v):
    if v >= 100:
        return "%.0f" % v
    if v >= 10:
        return "%.1f" % v
    return "%.2f" % v


def fmt_cell(v, limit):
    if isinstance(v, str):
        return v
    if v is None:
        return ""
    if limit:
        return "%s (%.2f×)" % (fmt_ns(v), v / limit)
    return fmt_ns(v)


def row_limit(results, row):
    limit = results.get(ROW_BY_ID[row].limit, {}).get(LIMIT)
    return limit if isinstance(limit, float) else None


def main_table(libs, results):
    head = "| workload (ns per op, × limit) | " + " | ".join(libs) + " |"
    sep = "|---|" + "---:|" * len(libs)
    out = [head, sep]
    for row in ROWS:
        if row.id not in results:
            continue
        cells, limit = results[row.id], row_limit(results, row.id)
        out.append("| %s | %s |" % (row.label, " | ".join(fmt_cell(cells.get(lib, ""), limit) for lib in libs)))
    return out


SCALE_ROWS = [
    ("register", "6 register N providers: ns per registration"),
    ("register_bytes", "6 register N providers: bytes per provider (resident size)"),
    ("chain", "6 chain, resolve(head): ns per key"),
    ("chain_plan", "6 chain, resolve_many_plan([head]): ns per key"),
    ("graph_plan", "6 planned graph (i needs i-1, i//2): ns per key"),
]


def scale_ratio(scale, lib, kind, n):
    """A library's time per key of one scale cell over the limit's, or None."""
    mine, lim = scale.get((lib, kind, n)), scale.get((LIMIT, kind, n))
    if not mine or not lim or "error" in mine or "error" in lim or lim["ns_per_op"] <= 0:
        return None
    return mine["ns_per_op"] / lim["ns_per_op"]


def scale_table(scale, libs):
    """The scale cells in ns per op; a time with the limit's time in the same row also
    shows its ratio to it."""
    out = ["| scale | N | " + " | ".join(libs) + " |", "|---|---:|" + "---:|" * len(libs)]
    for kind, label in SCALE_ROWS:
        base = kind.replace("_bytes", "")
        for n in sorted({k[2] for k in scale if k[1] == base}):
            cells = []
            for lib in libs:
                r = scale.get((lib, base, n))
                if r is None:
                    cells.append("")
                elif "error" in r:
                    cells.append(r["error"])
                elif kind == "register_bytes":
                    b = r.get("bytes_per_provider")
                    cells.append("" if b is None else "%.0f" % b)
                else:
                    q = scale_ratio(scale, lib, base, n)
                    cells.append(fmt_ns(r["ns_per_op"]) + ("" if q is None else " (%.2f×)" % q))
            out.append("| %s | %s | %s |" % (label, "{:,}".format(n), " | ".join(cells)))
    return out


INTERPRETERS_LABEL = "3 in K isolated interpreters: M ops per s (× at K = 1)"


def interpreters_method(result):
    return (
        "- Interpreters rows: workload 3 in K isolated sub-interpreters (%s; each with its own GIL), each "
        "on a thread of its own with its own container or classes, all started at once through a pipe; "
        "each runs the same count (one pass alone ≥ %.0f ms); throughput = the operations of all K over "
        "the wall time from the start to the last finish, best of %d rounds that time every cell in turn "
        "(the loop's own time is included)."
        % (result.backend, result.target_ns / 1e6, result.repeats)
    )


def interpreters_table(result):
    """Throughput at each K, with each library's scaling (its throughput at K over its own
    at 1) and the module's scaling over the limit's."""
    libs = result.libs
    out = ["| interpreters | K | " + " | ".join(libs) + " | scaling, %s / %s |" % (OURS, LIMIT),
           "|---|---:|" + "---:|" * (len(libs) + 1)]
    for k in result.ks:
        cells = []
        for lib in libs:
            ops, q = result.ops_per_s(lib, k), result.scaling(lib, k)
            cells.append("" if ops is None else "%.2f" % (ops / 1e6) + ("" if q is None else " (%.2f×)" % q))
        ours, lim = result.scaling(OURS, k), result.scaling(LIMIT, k)
        cells.append("" if ours is None or not lim else "%.2f" % (ours / lim))
        out.append("| %s | %d | %s |" % (INTERPRETERS_LABEL, k, " | ".join(cells)))
    return out


def interpreters_targets(result, k=4, target=0.9, aim=1.0):
    if result is None:
        return []
    ours, lim = result.scaling(OURS, k), result.scaling(LIMIT, k)
    if ours is None or not lim:
        return []
    q = ours / lim
    got = "MISSED" if q < target else ("met, aim met" if q >= aim else "met, aim missed")
    return ["- %d isolated interpreters in parallel, workload 3: the module's scaling %.2f×, the hand-written "
            "code's %.2f×, their ratio %.2f (target ≥ %s, aim %s): %s" % (k, ours, lim, q, target, aim, got)]


def verdict(value, target, aim=None):
    if value > target:
        return "MISSED"
    if aim is None:
        return "met"
    return "met, aim met" if value <= aim else "met, aim missed"


# The module's rows against their limits, or against another row of the module:
# (row, the row it is divided by or None for its limit, what it compares, target, aim or None).
RATIO_TARGETS = [
    ("w1", None, "Workload 1 vs limit", 1.0, 0.8),
    ("w1kw", "w1", "Workload 1, resolve(key=k) vs resolve(k)", 1.3, None),
    ("w1made", None, "Workload 1, a key made at run time vs a dict lookup of the same made key", 1.25, 1.1),
    ("w2", None, "Workload 2 vs limit", 1.35, None),
    ("w3", None, "Workload 3 vs limit", 1.3, 1.15),
    ("w7", None, "Workload 7, depth-8 graph vs the hand-written calls", 1.04, None),
    ("w9", None, "Workload 9, graph of 40 Python classes vs the hand-written calls", 1.15, 1.05),
    ("w8", None, "Workload 8, register_provider vs a dict store of the same pairs", 1.4, None),
]
PEER_ROWS = ("w1", "w2", "w3", "w4", "w7", "w9")


def ours_ns(results, row):
    v = results.get(row, {}).get(OURS)
    return v if isinstance(v, float) else None


def target_lines(results, scale, sizes, reg_n, convention):
    return (ratio_targets(results) + floor_lines(results, convention) + peer_lines(results)
            + scale_targets(scale, sizes, reg_n))


def ratio_targets(results):
    out = []
    for row, over, text, target, aim in RATIO_TARGETS:
        ours = ours_ns(results, row)
        base = row_limit(results, row) if over is None else ours_ns(results, over)
        if ours is not None and base:
            q = ours / base
            goal = "target ≤ %s×" % target + ("" if aim is None else ", aim %s×" % aim)
            out.append("- %s: %.2f× (%s): %s" % (text, q, goal, verdict(q, target, aim)))
    return out


def floor_lines(results, convention):
    """Where the time of workloads 1, 2, 3, 4, 7, 8 and 9 goes: the floor row of the module's own calling
    convention, and what the module adds to it."""
    if convention is None:
        return []
    out = []
    suffix = "fast" if convention == floor.VECTOR_CONVENTION else ""
    other_suffix = "" if suffix else "fast"
    lim1 = row_limit(results, "w1")
    for row, call in (("w1", "resolve(k)"), ("w1kw", "resolve(key=k)")):
        ours, mine = ours_ns(results, row), ours_ns(results, row + "floor" + suffix)
        other = ours_ns(results, row + "floor" + other_suffix)
        if ours is None or mine is None or not lim1:
            continue
        out.append(
            "- Workload 1, %s, where the time goes: a no-op C method of the module's calling convention "
            "(%s) costs %s ns (%.2f× the limit)%s; binding, key conversion, lock, lookup and result add %s ns"
            % (call, convention, fmt_ns(mine), mine / lim1,
               "" if other is None else ", one of the other convention %s ns" % fmt_ns(other),
               fmt_ns(max(ours - mine, 0.0)))
        )
    # the calls of a resolve made by a C method: what the module adds to them is its own time
    for row, name, calls, target in (("w2", "Workload 2", "the class call", None),
                                      ("w3", "Workload 3", "the four calls", 0.05),
                                      ("w4", "Workload 4", "the class calls", 0.05),
                                      ("w7", "Workload 7", "the class calls", None),
                                      ("w9", "Workload 9", "the class calls", None)):
        fl, ours, lim = ours_ns(results, row + "floor" + suffix), ours_ns(results, row), row_limit(results, row)
        if fl is None or ours is None or not lim:
            continue
        own = max(ours - fl, 0.0)
        out.append(
            "- %s, where the time goes: %s made by a C method of the module's calling convention, with "
            "the calls of the API the module is built for, cost %s ns (%.2f× the limit); lookups, cycle guard, lock and the rest "
            "of resolution add %s ns, %.1f %% of the limit%s"
            % (name, calls, fmt_ns(fl), fl / lim, fmt_ns(own), 100 * own / lim,
               "" if target is None else " (target ≤ %.0f %%): %s" % (100 * target, verdict(own / lim, target)))
        )
    fl, ours, lim = ours_ns(results, "w8floor" + suffix), ours_ns(results, "w8"), row_limit(results, "w8")
    if fl is not None and ours is not None and lim:
        out.append(
            "- Workload 8, where the time goes: a C method of the module's calling convention with the same five "
            "parameters that only stores the pair in a dict costs %s ns (%.2f× the limit); checks, key and "
            "dependency conversion, metadata and the registry add %s ns"
            % (fmt_ns(fl), fl / lim, fmt_ns(max(ours - fl, 0.0)))
        )
    return out


def peer_lines(results):
    out = []
    for row in PEER_ROWS:
        cells, ours = results.get(row, {}), ours_ns(results, row)
        peers = {k: v for k, v in cells.items() if k not in (OURS, LIMIT) and isinstance(v, float)}
        if ours is None or not peers:
            continue
        best = min(peers, key=peers.get)
        out.append(
            "- %s: fastest peer %s at %s ns, %s at %s ns (%.2f× the peer): %s"
            % (ROW_BY_ID[row].label, best, fmt_ns(peers[best]), OURS, fmt_ns(ours), ours / peers[best],
               "fastest" if ours < peers[best] else "LOSES")
        )
    return out


def scale_targets(scale, sizes, reg_n):
    out = []
    chain_target = 2.5 if sys.version_info >= (3, 12) else 3.0
    for kind, label, target in (("chain", "resolve(head)", chain_target),
                                ("chain_plan", "resolve_many_plan([head])", 3.0)):
        got = [(n, scale_ratio(scale, OURS, kind, n)) for n in sizes]
        got = [(n, q) for n, q in got if q is not None]
        if got:
            out.append(
                "- Deep chain, %s, per key vs the hand loop: %s (target ≤ %.1f× on Python %d.%d): %s"
                % (label, ", ".join("%.2f× at %s" % (q, "{:,}".format(n)) for n, q in got), target,
                   sys.version_info[0], sys.version_info[1], verdict(max(q for _n, q in got), target))
            )
    lo, hi = min(sizes), max(sizes)
    for kind, label in (("chain", "chain resolve"), ("chain_plan", "chain plan"), ("graph_plan", "planned graph")):
        a, b = scale.get((OURS, kind, lo)), scale.get((OURS, kind, hi))
        if a and b and "error" not in a and "error" not in b and a["ns_per_op"] > 0:
            q = b["ns_per_op"] / a["ns_per_op"]
            out.append(
                "- Time per key, %s, %s vs %s keys: %.2f× (target ≤ 1.5×): %s"
                % (label, "{:,}".format(hi), "{:,}".format(lo), q, verdict(q, 1.5))
            )
    q = scale_ratio(scale, OURS, "register", reg_n)
    if q is not None:
        out.append("- Registering %s providers vs a dict store of the same pairs: %.2f× (target ≤ 1.4×): %s"
                   % ("{:,}".format(reg_n), q, verdict(q, 1.4)))
    r = scale.get((OURS, "register", reg_n))
    if r and "bytes_per_provider" in r:
        b = r["bytes_per_provider"]
        out.append(
            "- Bytes per registered provider (%s providers with one dependency key each): %.0f (target ≤ 140): %s"
            % ("{:,}".format(reg_n), b, verdict(b, 140))
        )
    return out


def legend_name(lib):
    # matplotlib leaves labels that start with an underscore out of the legend
    return lib.lstrip("_")


def write_chart(path, libs, results, scale, sizes):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return "chart skipped: matplotlib is not installed (pip install .[bench])"
    rows = [row for row in ROWS if row.id in results]
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(24, 8), gridspec_kw={"width_ratios": [3.4, 1]})
    width = 0.8 / max(len(libs), 1)
    for j, lib in enumerate(libs):
        xs, ys = [], []
        for i, row in enumerate(rows):
            v = results[row.id].get(lib)
            if isinstance(v, float) and v > 0:
                xs.append(i + (j - (len(libs) - 1) / 2) * width)
                ys.append(v)
        style = {"edgecolor": "black", "linewidth": 1.2} if lib in (OURS, LIMIT) else {}
        ax1.bar(xs, ys, width, label=legend_name(lib), **style)
    ax1.set_yscale("log")
    ax1.set_ylabel("ns per operation (log scale, lower is better)")
    ax1.set_xticks(range(len(rows)))
    ax1.set_xticklabels(["\n".join(textwrap.wrap(row.chart or row.label, 14)) for row in rows], fontsize=7)
    ax1.legend(fontsize=8, ncol=3)
    ax1.set_title("Workloads 1 to 5, 7 and 8")
    ax1.grid(axis="y", which="both", alpha=0.3)
    drawn = False
    for (lib, kind) in sorted({(k[0], k[1]) for k in scale if k[1] != "register"}):
        pts = [
            (n, scale[(lib, kind, n)]["ns_per_op"])
            for n in sizes
            if (lib, kind, n) in scale and "error" not in scale[(lib, kind, n)]
        ]
        if pts:
            ax2.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label="%s %s" % (legend_name(lib), kind))
            drawn = True
    ax2.set_xscale("log")
    ax2.set_yscale("log")
    ax2.set_xlabel("keys")
    ax2.set_ylabel("ns per key")
    ax2.set_title("Workload 6: resolution at scale")
    ax2.grid(which="both", alpha=0.3)
    if drawn:
        ax2.legend(fontsize=7)
    fig.suptitle("_holvek_core, peers and the hand-written limit (%s %s)" % (
        platform.python_implementation(), platform.python_version()))
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return "chart written to %s" % path


def update_readme(table_md, path):
    """Put the latest results into a README between its markers; a README without them
    is left alone."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return
    if README_BEGIN not in text or README_END not in text:
        return
    head, rest = text.split(README_BEGIN, 1)
    _old, tail = rest.split(README_END, 1)
    with open(path, "w", encoding="utf-8") as f:
        f.write(head + README_BEGIN + "\n" + table_md + "\n" + README_END + tail)


def headline(body):
    """The headline of a report for the project README: the machine and interpreter
    lines and the table of workloads, without the floor rows (the calls a C caller
    cannot avoid: bench/README.md shows them with the scale table, the targets and the
    chart)."""
    lines = body.splitlines()
    keep = [line for line in lines if line.startswith(("- Machine:", "- Interpreter:"))]
    start = next((i for i, line in enumerate(lines) if line.startswith("|")), None)
    if start is None:
        return "\n".join(keep) + "\n"
    table = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        first = line.strip("|").split("|", 1)[0]
        if " floor" not in first:
            table.append(line)
    return "\n".join(keep + [""] + table) + "\n"


def publish_to_readmes(text):
    """Copy a report (without its title) into bench/README.md, with the chart's path as
    seen from there, and its headline into the project README."""
    body = text.replace("# Benchmark results\n", "", 1)
    update_readme(body.replace("](latest.png)", "](results/latest.png)"), os.path.join(BENCH_DIR, "README.md"))
    update_readme("\n" + headline(body), os.path.join(os.path.dirname(BENCH_DIR), "README.md"))
