"""The threads rows: workloads 1 and 3 on K = 1, 2, 4 and 8 threads of one free-threaded
interpreter with the GIL off, the module beside the hand-written limit run the same way.

Three rows, each a library's throughput at K threads and its scaling (throughput at K over
its own at one thread):

- `w1shared`: workload 1 from one container shared by every thread, against
  `dict.__getitem__` of one shared dict;
- `w3own`: workload 3 with a container of its own on each thread (built there, with its
  own classes), against the hand-written calls with each thread's own classes;
- `w3shared`: workload 3 from one container shared by every thread, against the
  hand-written calls with the same shared classes. Every provider call of the module
  runs under the container's lock, so this row shows what that lock costs at K threads.

How one cell (a row's library at one K) is timed, in the shape of the interpreters rows
(parallel.py):

- eight threads per row and library are started at the start and live for the whole run;
  each builds its case on itself (so that what it alone uses belongs to it, as the
  free-threaded interpreter's reference counting prefers), binds its own methods and
  checks the operation; what a row shares is built on the main thread, which runs no loop;
- every thread runs a loop of the same count, calibrated once on one thread alone so that
  a pass lasts at least the target time;
- for a pass, the K threads meet the main thread at a barrier; the last to arrive reads
  the clock before any is let go, and the wall time runs from then to the last finish;
  the throughput is all the operations of the K loops over that wall time;
- cells are taken in rounds (every round times each K of each row and library once), and
  a cell's result is its best round; the garbage collector is off during the passes and
  runs between rounds, when every thread is idle.

The rows need a free-threaded interpreter whose GIL is off when they start and still off
when they end (`sys._is_gil_enabled()`): with the GIL, threads take turns and the rows
would measure the GIL. Elsewhere they are absent, and the report says why.
"""

import gc
import json
import os
import queue
import sys
import sysconfig
import threading
import time
import traceback

from . import parallel
from .cases import case, probe
from .timing import make_loop, run_loop
from .workloads import LIMIT, OURS, check_row, make_domain

KS = (1, 2, 4, 8)
START_TIMEOUT = 120  # seconds for all K threads to reach the barrier
TARGET_K = 8  # the targets are read at this many threads


class Row:
    """A row of the threads table: the workload it runs, the row of the main table whose
    check it passes, its label, the scaling target of the module over the limit at
    TARGET_K threads (None: measured, no target), and how its cases are built: `shared`
    on the main thread once per library, `case` on each thread from what was shared."""

    def __init__(self, id, workload, check, label, target, shared, case):
        self.id, self.workload, self.check, self.label = id, workload, check, label
        self.target, self.shared, self.case = target, shared, case


def _register3(mod, d):
    c = mod.Container()
    c.register_provider("a", d.A, False, False, [])
    c.register_provider("b", d.B, False, False, [])
    c.register_provider("c", d.C, False, False, [])
    c.register_provider("svc", d.Svc, False, False, ["a", "b", "c"])
    return c


def _case3(lib, d, c):
    if lib == LIMIT:
        return case("Svc(A(), B(), C())", {"A": d.A, "B": d.B, "C": d.C, "Svc": d.Svc})
    return case('resolve("svc")', {"resolve": c.resolve, "_keep": c})


def _shared_singleton(lib, mod):
    d = make_domain()
    if lib == LIMIT:
        return {"config": d.Config()}
    c = mod.Container()
    c.register_provider("config", d.Config, True, False, [])
    c.resolve("config")  # cached before the threads start
    return c


def _case_singleton(lib, mod, shared):
    # each thread binds its own method of the shared object
    if lib == LIMIT:
        return case('getitem("config")', {"getitem": shared.__getitem__, "_keep": shared})
    return case('resolve("config")', {"resolve": shared.resolve, "_keep": shared})


def _shared_none(lib, mod):
    return None


def _case_own3(lib, mod, _shared):
    d = make_domain()
    return _case3(lib, d, None if lib == LIMIT else _register3(mod, d))


def _shared3(lib, mod):
    d = make_domain()
    return d, (None if lib == LIMIT else _register3(mod, d))


def _case_shared3(lib, mod, shared):
    d, c = shared
    return _case3(lib, d, c)


ROWS = [
    Row("w1shared", "1", "w1", "1 cached singleton, one shared container (limit: one shared dict)", 0.8,
        _shared_singleton, _case_singleton),
    Row("w3own", "3", "w3", "3 transient + 3 transient deps, a container per thread (limit: the calls by hand)",
        0.9, _shared_none, _case_own3),
    Row("w3shared", "3", "w3", "3 transient + 3 transient deps, one shared container (limit: the calls by "
        "hand, the same classes)", None, _shared3, _case_shared3),
]


class RowResult(parallel.Result):
    """What one row measured: per (lib, K) the best wall time of a pass and its throughput."""

    def __init__(self, row, libs, counts, repeats, target_ns):
        super().__init__(libs, KS, counts, repeats, target_ns, "threads")
        self.row = row

    def as_json(self):
        out = super().as_json()
        out.update(row=self.row.id, workload=self.row.workload, label=self.row.label, target=self.row.target)
        return out


class Threads:
    """What the threads rows measured: a RowResult per row, and the GIL's state around them."""

    def __init__(self, rows, repeats, target_ns):
        self.rows, self.repeats, self.target_ns = rows, repeats, target_ns
        self.results = {}  # row id -> RowResult
        self.gil_checked = []  # (when, sys._is_gil_enabled())

    def as_json(self):
        return {"repeats": self.repeats, "target_ns": self.target_ns,
                "gil_enabled": [{"when": w, "enabled": e} for w, e in self.gil_checked],
                "rows": [self.results[r.id].as_json() for r in self.rows if r.id in self.results]}


class WorkerFailed(Exception):
    """A thread's setup or pass raised; the message is its traceback."""


class Worker:
    """A thread of its own for the whole run, which builds one case and runs its passes."""

    def __init__(self, row, lib, mod, shared):
        self.commands, self.answers = queue.Queue(), queue.Queue()
        self.thread = threading.Thread(target=self._main, args=(row, lib, mod, shared),
                                       name="bench %s %s" % (row.id, lib), daemon=True)
        self.thread.start()

    def _main(self, row, lib, mod, shared):
        try:
            c = row.case(lib, mod, shared)
            check_row(row.check, probe(c), probe(c))
            loop, ns = make_loop(c.pre, c.expr, c.ns), c.ns
            run_loop(loop, 100, ns, gc_off=False)  # warm up
        except BaseException:
            self.answers.put(("failed", traceback.format_exc()))
            return
        self.answers.put(("ok", None))
        while True:
            word, arg = self.commands.get()
            try:
                if word == "quit":
                    return
                if word == "calibrate":
                    answer = parallel.worker_calibrate(loop, ns, arg)
                elif word == "run":
                    n, barrier = arg
                    try:
                        barrier.wait(START_TIMEOUT)
                    except threading.BrokenBarrierError:
                        self.answers.put(("failed", "the barrier of the start broke"))
                        continue
                    # the garbage collector is the main thread's to switch (it is one for
                    # the whole process)
                    elapsed = run_loop(loop, n, ns, gc_off=False)
                    answer = (time.perf_counter_ns(), elapsed)
                else:
                    raise ValueError(word)
            except BaseException:
                self.answers.put(("failed", traceback.format_exc()))
                continue
            self.answers.put(("ok", answer))

    def answer(self):
        try:
            word, value = self.answers.get(timeout=START_TIMEOUT * 10)
        except queue.Empty:
            raise WorkerFailed("no answer from thread %s" % self.thread.name) from None
        if word != "ok":
            raise WorkerFailed(value)
        return value

    def ask(self, word, arg=None):
        self.commands.put((word, arg))
        return self.answer()

    def stop(self):
        self.commands.put(("quit", None))


def one_pass(workers, n):
    """Time one start of the workers together, each running n iterations: (wall ns from
    the start to the last finish, [each loop's own ns])."""
    starts = []
    barrier = threading.Barrier(len(workers) + 1, action=lambda: starts.append(time.perf_counter_ns()))
    for w in workers:
        w.commands.put(("run", (n, barrier)))
    try:
        barrier.wait(START_TIMEOUT)
    except threading.BrokenBarrierError:
        raise WorkerFailed("only %d of %d threads reached the start in %d s"
                           % (barrier.n_waiting, len(workers), START_TIMEOUT)) from None
    ends, loops = [], []
    for w in workers:
        end, elapsed = w.answer()
        ends.append(end)
        loops.append(elapsed)
    return max(ends) - starts[0], loops


def why_absent():
    """None where the rows can run, else why not."""
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return ("this interpreter is not a free-threaded build: its threads take turns under the GIL "
                "(the rows run on a free-threaded CPython, such as 3.13t)")
    if sys._is_gil_enabled():
        return ("the GIL of this free-threaded interpreter is on (PYTHON_GIL=1, -X gil=1, or a module "
                "imported without declaring that it runs without it)")
    return None


def measure(mod, workloads, quick, unroll, progress=None):
    """Time the threads rows of the chosen workloads with the module `mod`; (Threads, None),
    or (None, why the rows are absent here)."""
    rows = [r for r in ROWS if r.workload in workloads]
    if not rows:
        return None, None
    why = why_absent()
    if why is not None:
        return None, why
    target_ns = 10_000_000 if quick else 200_000_000
    repeats = 2 if quick else 7
    libs = [LIMIT, OURS]
    out = Threads(rows, repeats, target_ns)
    out.gil_checked.append(("before", sys._is_gil_enabled()))
    pools = {}
    was_enabled = gc.isenabled()
    try:
        for row in rows:
            for lib in libs:
                shared = row.shared(lib, mod)
                pools[(row.id, lib)] = [Worker(row, lib, mod, shared) for _ in range(max(KS))]
        for key, pool in pools.items():
            for w in pool:
                try:
                    w.answer()
                except WorkerFailed as exc:
                    return None, "%s, %s: the setup on a thread failed: %s" % (key[0], key[1], str(exc)[-300:])
        counts = {key: pool[0].ask("calibrate", target_ns) for key, pool in pools.items()}
        for row in rows:
            out.results[row.id] = RowResult(row, libs, {lib: counts[(row.id, lib)] for lib in libs},
                                            repeats, target_ns)
        gc.collect()
        for _ in range(repeats):
            gc.disable()
            for k in KS:
                for row in rows:
                    for lib in libs:
                        try:
                            wall, loops = one_pass(pools[(row.id, lib)][:k], counts[(row.id, lib)])
                        except WorkerFailed as exc:
                            return None, "%s, %s failed on %d threads: %s" % (row.id, lib, k, str(exc)[-300:])
                        result = out.results[row.id]
                        cell = result.cells.get((lib, k))
                        if cell is None or wall < cell["wall_ns"]:
                            ops = k * counts[(row.id, lib)] * unroll
                            result.cells[(lib, k)] = {"wall_ns": wall, "loops_ns": loops,
                                                      "ops_per_s": ops * 1e9 / max(wall, 1)}
            gc.enable()
            gc.collect()
            if progress:
                progress()
        out.gil_checked.append(("after", sys._is_gil_enabled()))
        if out.gil_checked[-1][1]:
            return None, "the GIL was turned on during the run (by an import?): the rows are not comparable"
        return out, None
    finally:
        for pool in pools.values():
            for w in pool:
                w.stop()
        for pool in pools.values():
            for w in pool:
                w.thread.join(START_TIMEOUT)
        if was_enabled:
            gc.enable()


# ---------------------------------------------------------------------------
# The report.

TABLE_LABEL = "threads: M ops per s (× at K = 1)"


def method_line(threads):
    return (
        "- Threads rows: K threads of this interpreter with the GIL off (checked before and after them), "
        "started together at a barrier, each running the same count (one pass alone ≥ %.0f ms) on its own "
        "bound methods; throughput = the operations of all K over the wall time from the start to the last "
        "finish, best of %d rounds that time every cell in turn (the loop's own time is included), the "
        "garbage collector off during the passes." % (threads.target_ns / 1e6, threads.repeats))


def table(threads):
    """Per row and K: each library's throughput with its scaling, and the module's scaling
    over the limit's."""
    out = ["| %s | K | %s | %s | scaling, %s / %s |" % (TABLE_LABEL, LIMIT, OURS, OURS, LIMIT),
           "|---|---:|---:|---:|---:|"]
    for row in threads.rows:
        result = threads.results.get(row.id)
        if result is None:
            continue
        for k in result.ks:
            cells = []
            for lib in (LIMIT, OURS):
                ops, q = result.ops_per_s(lib, k), result.scaling(lib, k)
                cells.append("" if ops is None else "%.2f" % (ops / 1e6) + ("" if q is None else " (%.2f×)" % q))
            ours, lim = result.scaling(OURS, k), result.scaling(LIMIT, k)
            cells.append("" if ours is None or not lim else "%.2f" % (ours / lim))
            out.append("| %s | %d | %s |" % (row.label, k, " | ".join(cells)))
    return out


def targets(threads, k=TARGET_K):
    if threads is None:
        return []
    out = []
    for row in threads.rows:
        result = threads.results.get(row.id)
        if result is None:
            continue
        ours, lim = result.scaling(OURS, k), result.scaling(LIMIT, k)
        if ours is None or not lim:
            continue
        q = ours / lim
        if row.target is None:
            got = "measured, no target"
        else:
            got = "target ≥ %s: %s" % (row.target, "met" if q >= row.target else "MISSED")
        out.append("- %d threads, %s: the module's scaling %.2f×, the limit's %.2f×, their ratio %.2f (%s)"
                   % (k, row.label, ours, lim, q, got))
    return out


def build_note():
    """What the interpreter line says of a free-threaded build ("" for a build with the GIL)."""
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return ""
    return ", free-threaded, the GIL %s" % ("on" if sys._is_gil_enabled() else "off")


# ---------------------------------------------------------------------------
# The free-threaded table of bench/README.md: workloads 1 to 4 on one thread, the
# free-threaded interpreter's ratios beside those of the same version with the GIL
# (tools/freethreaded_python.py bench runs both and calls publish).

ONE_THREAD_ROWS = ("w1", "w2", "w3", "w4")
ONE_THREAD_TARGET = 1.15  # the free-threaded ratio at most this times the GIL build's
FT_BEGIN = "<!-- free-threaded results: begin -->"
FT_END = "<!-- free-threaded results: end -->"


def _ratio(raw, row):
    cells = raw["results_ns_per_op"].get(row, {})
    ours, lim = cells.get(OURS), cells.get(LIMIT)
    if not isinstance(ours, (int, float)) or not isinstance(lim, (int, float)) or not lim:
        return None, ours, lim
    return ours / lim, ours, lim


def side_by_side(ft_dir, gil_dir):
    """The markdown of the free-threaded section, from the latest.json and latest.md of
    a run on the free-threaded interpreter (ft_dir) and one on the GIL build (gil_dir)."""
    from .report import fmt_ns
    from .workloads import ROW_BY_ID

    with open(os.path.join(ft_dir, "latest.json"), encoding="utf-8") as f:
        ft = json.load(f)
    with open(os.path.join(gil_dir, "latest.json"), encoding="utf-8") as f:
        gil = json.load(f)
    with open(os.path.join(ft_dir, "latest.md"), encoding="utf-8") as f:
        ft_md = f.read().splitlines()
    header = [line for line in ft_md if line.startswith(("- Machine:", "- Libraries:"))][:2]
    ft_name, gil_name = ft["interpreter"] + "t", gil["interpreter"]
    out = header + [
        "- Interpreters: %s with the GIL off (the version-specific build) and %s (the stable-ABI build), "
        "one run each, one after the other; ratios to the limit of the same run" % (ft_name, gil_name),
        "",
        "| workload: ns per op (× limit) | %s limit | %s _holvek_core | %s limit | %s _holvek_core "
        "| ratio on %s / on %s |" % (gil_name, gil_name, ft_name, ft_name, ft_name, gil_name),
        "|---|---:|---:|---:|---:|---:|",
    ]
    verdicts, floors = [], []
    for row in ONE_THREAD_ROWS:
        g, g_ours, g_lim = _ratio(gil, row)
        t, t_ours, t_lim = _ratio(ft, row)
        if g_lim is None and t_lim is None:
            continue  # a workload neither run measured
        cells = []
        for q, ours, lim in ((g, g_ours, g_lim), (t, t_ours, t_lim)):
            cells.append("" if lim is None else fmt_ns(lim))
            cells.append("" if q is None else "%s (%.2f×)" % (fmt_ns(ours), q))
        both = None if g is None or t is None else t / g
        cells.append("" if both is None else "%.2f" % both)
        label = ROW_BY_ID[row].label
        out.append("| %s | %s |" % (label, " | ".join(cells)))
        # the same work with nothing of the module's: a C method of its calling convention
        # that makes the same calls (floor.c, built for each interpreter as the module is)
        floor_row = row + "floorfast"
        fg_ours = gil["results_ns_per_op"].get(floor_row, {}).get(OURS)
        ft_ours = ft["results_ns_per_op"].get(floor_row, {}).get(OURS)
        if all(isinstance(v, (int, float)) and v for v in (fg_ours, ft_ours, g_lim, t_lim, g_ours, t_ours)):
            fg, ft_ = fg_ours / g_lim, ft_ours / t_lim
            out.append("| %s | | %s (%.2f×) | | %s (%.2f×) | %.2f |"
                       % (ROW_BY_ID[floor_row].label, fmt_ns(fg_ours), fg, fmt_ns(ft_ours), ft_, ft_ / fg))
            floors.append("- %s: the module adds %s ns to its floor on %s, %s ns on %s"
                          % (label, fmt_ns(max(t_ours - ft_ours, 0.0)), ft_name, fmt_ns(max(g_ours - fg_ours, 0.0)),
                             gil_name))
        if both is not None:
            verdicts.append("- %s on one thread: %.2f× the limit on %s, %.2f× on %s, %.2f times the GIL build's "
                            "ratio (target ≤ %.2f): %s" % (label, t, ft_name, g, gil_name, both, ONE_THREAD_TARGET,
                                                          "met" if both <= ONE_THREAD_TARGET else "MISSED"))
    out.append("")
    threads_table = [line for line in ft_md if line.startswith("| " + TABLE_LABEL) or (
        line.startswith("| ") and any(line.startswith("| " + r.label + " |") for r in ROWS))]
    if threads_table:
        out += [line for line in ft_md if line.startswith("- Threads rows:")]
        out += [""] + threads_table[:1] + ["|---|---:|---:|---:|---:|"] + threads_table[1:] + [""]
    else:
        out += ["- " + line[2:] for line in ft_md if line.startswith("- threads rows: absent")] + [""]
    if floors:
        out += ["The floor rows: the same calls made by a C method of the module's calling convention, "
                "without the module; what the module adds to them:", ""] + floors + [""]
    out += ["Targets:", ""] + verdicts
    out += [line for line in ft_md if line.startswith("- %d threads, " % TARGET_K)]
    return "\n".join(out) + "\n"


def publish(ft_dir, gil_dir, readme):
    """Put the free-threaded section into `readme` between its markers; returns it."""
    text = side_by_side(ft_dir, gil_dir)
    with open(readme, encoding="utf-8") as f:
        current = f.read()
    if FT_BEGIN not in current:
        raise ValueError("%s has no %s marker" % (readme, FT_BEGIN))
    head, rest = current.split(FT_BEGIN, 1)
    _old, tail = rest.split(FT_END, 1)
    with open(readme, "w", encoding="utf-8") as f:
        f.write(head + FT_BEGIN + "\n" + text + FT_END + tail)
    return text
