"""The interpreters rows: workload 3 in K isolated sub-interpreters at once, one thread each.

Each sub-interpreter has its own GIL (CPython 3.12 and later), imports the library, builds
its own container (or, for the hand-written limit, its own classes) and runs the generated
loop of workload 3 on a thread of its own. The rows show how the throughput grows from one
interpreter to K, for the module and for the same hand-written calls run the same way.

How one cell (a library at one K) is timed:

- eight interpreters per library are made at the start, each with a thread of its own
  for the whole run: on that thread it imports the library and builds its case (one
  interpreter after the other), then runs the passes it is told to run; the cells of
  every K use the first K of them;
- every interpreter runs a loop of the same count, calibrated once in one interpreter
  alone so that a pass lasts at least the target time;
- for a pass, each of the K interpreters writes a byte to a "ready" pipe and blocks
  reading a "go" pipe; once all K are ready the main interpreter writes K bytes at once,
  and each interpreter runs its loop and answers when it finished;
- the wall time is from the moment the bytes were written to the last finish, and the
  throughput is all the operations of the K loops over that wall time;
- cells are taken in rounds, as in timing.Timer: every round times each K of each library
  once, and a cell's result is its best round.

The interpreters are reached through CPython's own modules: `concurrent.interpreters`
from 3.14, `_interpreters` on 3.13 and `_xxsubinterpreters` on 3.12.

This module is imported in the sub-interpreters too (`worker_*`): it imports nothing
there that an isolated interpreter refuses.
"""

import os
import sys
import time

# select and threading are imported where the main interpreter uses them: on 3.12, once
# threading was imported in a sub-interpreter by a thread other than the one that
# destroys it, the destruction never returns.

KS = (1, 2, 4, 8)
WORKLOAD = "3"
ROW = "w3"
READY_TIMEOUT = 120  # seconds for all K interpreters to reach the start

LIMIT = "limit"
OURS = "_holvek_core"


# ---------------------------------------------------------------------------
# In the sub-interpreters.


def worker_case(lib):
    """Workload 3 for `lib`, as its adapter builds it (adapters/limit.py, adapters/holvek.py):
    the classes of a fresh domain, called by hand or registered in a container."""
    from .cases import case
    from .workloads import make_domain

    d = make_domain()
    if lib == LIMIT:
        return case("Svc(A(), B(), C())", {"A": d.A, "B": d.B, "C": d.C, "Svc": d.Svc})
    if lib == OURS:
        import _holvek_core

        c = _holvek_core.Container()
        c.register_provider("a", d.A, False, False, [])
        c.register_provider("b", d.B, False, False, [])
        c.register_provider("c", d.C, False, False, [])
        c.register_provider("svc", d.Svc, False, False, ["a", "b", "c"])
        return case('resolve("svc")', {"resolve": c.resolve, "_keep": c})
    raise ValueError(lib)


def worker_setup(lib):
    """Build and check the case of `lib` in this interpreter, and its loop."""
    from .cases import probe
    from .timing import make_loop, run_loop
    from .workloads import check_row

    c = worker_case(lib)
    check_row(ROW, probe(c), probe(c))
    loop = make_loop(c.pre, c.expr, c.ns)
    run_loop(loop, 100, c.ns)  # warm up
    return loop, c.ns


def worker_calibrate(loop, ns, target_ns):
    """The loop count for which one pass alone lasts at least target_ns."""
    from .timing import run_loop

    n = 1
    while True:
        t = run_loop(loop, n, ns)
        if t >= target_ns or n >= 1 << 30:
            return n
        n = max(n * 2, int(n * 1.2 * target_ns / max(t, 1)))


def _read_line(fd, buf):
    while b"\n" not in buf:
        got = os.read(fd, 4096)
        if not got:
            return None, buf
        buf += got
    line, _, rest = buf.partition(b"\n")
    return line.decode(), rest


def worker_main(lib, cmd_fd, out_fd, ready_fd, go_fd):
    """The life of one sub-interpreter, on its own thread: what the main interpreter asks
    on cmd_fd, one line at a time, answered by a line on out_fd.

    - "setup": import the library and build the case (answer "ok");
    - "calibrate T": the loop count of a pass of at least T ns alone;
    - "run N": write a byte to ready_fd, wait for a byte on go_fd (the start, given to
      all interpreters of a pass at once), run N iterations, and answer when the pass
      ended and how long the loop took (perf_counter_ns: one clock for every
      interpreter of the process);
    - "quit".
    """
    from .timing import run_loop

    buf, loop, ns = b"", None, None
    while True:
        line, buf = _read_line(cmd_fd, buf)
        if line is None or line == "quit":
            return
        word, _, arg = line.partition(" ")
        if word == "setup":
            loop, ns = worker_setup(lib)
            answer = "ok"
        elif word == "calibrate":
            answer = "%d" % worker_calibrate(loop, ns, int(arg))
        elif word == "run":
            os.write(ready_fd, b"r")
            os.read(go_fd, 1)
            elapsed = run_loop(loop, int(arg), ns)
            answer = "%d %d" % (time.perf_counter_ns(), elapsed)
        else:
            raise ValueError(line)
        os.write(out_fd, answer.encode() + b"\n")


# ---------------------------------------------------------------------------
# In the main interpreter.


class WorkerFailed(Exception):
    """Code run in a sub-interpreter raised; the message is its traceback."""


class _Interpreters314:
    name = "concurrent.interpreters"

    def __init__(self):
        from concurrent import interpreters

        self.mod = interpreters

    def create(self):
        return self.mod.create()

    def run(self, interp, src):
        try:
            interp.exec(src)
        except self.mod.ExecutionFailed as exc:
            raise WorkerFailed(str(exc)) from None

    def close(self, interp):
        interp.close()


class _Interpreters313:
    name = "_interpreters"

    def __init__(self):
        import _interpreters

        self.mod = _interpreters

    def create(self):
        return self.mod.create("isolated")

    def run(self, interp, src):
        failed = self.mod.exec(interp, src)
        if failed is not None:
            raise WorkerFailed(getattr(failed, "errdisplay", None) or getattr(failed, "formatted", str(failed)))

    def close(self, interp):
        self.mod.destroy(interp)


class _Interpreters312:
    name = "_xxsubinterpreters"

    def __init__(self):
        import _xxsubinterpreters

        self.mod = _xxsubinterpreters

    def create(self):
        return self.mod.create(isolated=True)

    def run(self, interp, src):
        try:
            self.mod.run_string(interp, src)
        except self.mod.RunFailedError as exc:
            raise WorkerFailed(str(exc)) from None

    def close(self, interp):
        self.mod.destroy(interp)


def backend():
    """The way to isolated sub-interpreters on this interpreter, or (None, why not)."""
    if sys.implementation.name != "cpython":
        return None, "%s has no sub-interpreters of CPython's" % sys.implementation.name
    if sys.version_info < (3, 12):
        return None, ("Python %d.%d has no isolated sub-interpreters with a GIL of their own (they came with 3.12)"
                      % sys.version_info[:2])
    kinds = [(3, 14, _Interpreters314), (3, 13, _Interpreters313), (3, 12, _Interpreters312)]
    for major, minor, kind in kinds:
        if sys.version_info >= (major, minor):
            try:
                return kind(), None
            except ImportError as exc:
                return None, "the interpreters module of Python %d.%d does not import: %s" % (
                    sys.version_info[0], sys.version_info[1], exc)
    return None, "no interpreters module"  # pragma: no cover


class Worker:
    """One sub-interpreter and the thread it runs on for the whole run, with its pipes."""

    def __init__(self, be, lib, ready_w, go_r):
        self.be, self.lib = be, lib
        self.interp = be.create()
        self.cmd_r, self.cmd_w = os.pipe()
        self.out_r, self.out_w = os.pipe()
        self.buf = b""
        # the sub-interpreter finds the benchmark and the installed libraries where we do
        self.src = ("import sys\nsys.path[:] = %r\nfrom holvek_bench import parallel as _parallel\n"
                    "_parallel.worker_main(%r, %d, %d, %d, %d)\n"
                    % (list(sys.path), lib, self.cmd_r, self.out_w, ready_w, go_r))
        self.ready_w = ready_w
        import threading

        self.thread = threading.Thread(target=self._enter, name="interpreter %s" % lib, daemon=True)
        self.thread.start()

    def _enter(self):
        try:
            self.be.run(self.interp, self.src)
            why = "the interpreter stopped"
        except BaseException as exc:  # told to the main interpreter through the pipes
            why = " ".join(str(exc).split()) or type(exc).__name__
        # a waiting ask() or pass gets its answer: the failure
        os.write(self.out_w, b"failed " + why.encode("utf-8", "replace")[-2000:] + b"\n")
        os.write(self.ready_w, b"x")

    def send(self, line):
        os.write(self.cmd_w, line.encode() + b"\n")

    def answer(self):
        line, self.buf = _read_line(self.out_r, self.buf)
        if line is None or line.startswith("failed "):
            raise WorkerFailed((line or "no answer")[len("failed "):])
        return line

    def ask(self, line):
        self.send(line)
        return self.answer()

    def stop(self):
        if self.thread.is_alive():
            self.send("quit")

    def close(self):
        """Once every worker was told to stop, so that they all wind down together."""
        self.thread.join()
        self.be.close(self.interp)
        for fd in (self.cmd_r, self.cmd_w, self.out_r, self.out_w):
            os.close(fd)


def one_pass(workers, n, ready_r, go_w):
    """Time one start of the workers together, each running n iterations: (wall ns from
    the start to the last finish, [each loop's own ns])."""
    import select

    k = len(workers)
    for w in workers:
        w.send("run %d" % n)
    ready, deadline = 0, time.monotonic() + READY_TIMEOUT
    failed = False
    while ready < k and time.monotonic() < deadline:
        if select.select([ready_r], [], [], 0.2)[0]:
            got = os.read(ready_r, k - ready)
            ready += len(got)
            failed = failed or b"x" in got
    start = time.perf_counter_ns()
    # every interpreter still waiting is let go, also when one of them failed
    os.write(go_w, b"g" * k)
    if ready < k and not failed:
        raise WorkerFailed("only %d of %d interpreters reached the start in %d s" % (ready, k, READY_TIMEOUT))
    ends, loops = [], []
    for w in workers:
        end, elapsed = w.answer().split()
        ends.append(int(end))
        loops.append(int(elapsed))
    return max(ends) - start, loops


class Result:
    """What the interpreters rows measured: per (lib, K) the best wall time of a pass and
    the throughput that gives; per lib the loop count of every interpreter."""

    def __init__(self, libs, ks, counts, repeats, target_ns, backend_name):
        self.libs, self.ks, self.counts = libs, ks, counts
        self.repeats, self.target_ns, self.backend = repeats, target_ns, backend_name
        self.cells = {}  # (lib, k) -> {"wall_ns", "loops_ns", "ops_per_s"}

    def ops_per_s(self, lib, k):
        cell = self.cells.get((lib, k))
        return None if cell is None else cell["ops_per_s"]

    def scaling(self, lib, k):
        """Throughput at k interpreters over throughput at one."""
        one, at = self.ops_per_s(lib, 1), self.ops_per_s(lib, k)
        return None if not one or at is None else at / one

    def as_json(self):
        return {
            "backend": self.backend,
            "workload": WORKLOAD,
            "repeats": self.repeats,
            "target_ns": self.target_ns,
            "counts": self.counts,
            "cells": [dict(lib=lib, k=k, **v) for (lib, k), v in self.cells.items()],
        }


def measure(libs, quick, unroll, progress=None):
    """Time the interpreters rows for libs (LIMIT and OURS); (Result, None), or (None, why
    the rows are absent here)."""
    be, why = backend()
    if be is None:
        return None, why
    target_ns = 10_000_000 if quick else 200_000_000
    repeats = 2 if quick else 7
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    pools = {lib: [] for lib in libs}
    try:
        for lib in libs:
            for _ in range(max(KS)):
                pools[lib].append(Worker(be, lib, ready_w, go_r))
        # Every interpreter imports and builds its case on its own thread, one after the
        # other: the timing starts once all are built.
        for lib in libs:
            for w in pools[lib]:
                try:
                    w.ask("setup")
                except WorkerFailed as exc:
                    return None, "%s does not work in an isolated sub-interpreter here (%s): %s" % (
                        lib, be.name, str(exc)[-200:])
        counts = {lib: int(pools[lib][0].ask("calibrate %d" % target_ns)) for lib in libs}
        result = Result(list(libs), KS, counts, repeats, target_ns, be.name)
        for _ in range(repeats):
            for k in KS:
                for lib in libs:
                    try:
                        wall, loops = one_pass(pools[lib][:k], counts[lib], ready_r, go_w)
                    except WorkerFailed as exc:
                        return None, "%s failed in %d isolated sub-interpreters (%s): %s" % (
                            lib, k, be.name, str(exc)[-200:])
                    cell = result.cells.get((lib, k))
                    if cell is None or wall < cell["wall_ns"]:
                        ops = k * counts[lib] * unroll
                        result.cells[(lib, k)] = {"wall_ns": wall, "loops_ns": loops,
                                                  "ops_per_s": ops * 1e9 / max(wall, 1)}
            if progress:
                progress()
        return result, None
    finally:
        # a worker left waiting for a start, after a failure, is let go before it is told to quit
        os.write(go_w, b"g" * sum(len(pool) for pool in pools.values()))
        workers = [w for pool in pools.values() for w in pool]
        for w in workers:
            w.stop()
        for w in workers:
            w.close()
        for fd in (ready_r, ready_w, go_r, go_w):
            os.close(fd)
