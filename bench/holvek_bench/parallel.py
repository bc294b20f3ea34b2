"""The interpreters rows: workload 3 in K isolated sub-interpreters at once, one thread each.

Each sub-interpreter has its own GIL (CPython 3.12 and later), imports the library, builds
its own container (or, for the hand-written limit, its own classes) and runs the generated
loop of workload 3 on a thread of its own. The rows show how the throughput grows from one
interpreter to K, for the module and for the same hand-written calls run the same way.

How one cell (a library at one K) is timed:

- K interpreters of the library were made and set up beforehand (kept for the whole run,
  so the cells of one K reuse them); each runs a loop of the same count, calibrated once
  in one interpreter alone so that a pass lasts at least the target time;
- K threads enter their interpreters; each interpreter writes a byte to a "ready" pipe
  and blocks reading a "go" pipe; once all K are ready the main interpreter writes K bytes
  at once, and each interpreter runs its loop and writes the time it finished;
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
import select
import sys
import threading
import time

KS = (1, 2, 4, 8)
WORKLOAD = "3"
ROW = "w3"
READY_TIMEOUT = 120  # seconds for all K interpreters to reach the start

LIMIT = "limit"
OURS = "_holvek_core"


# ---------------------------------------------------------------------------
# In the sub-interpreters.

_worker = {}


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
    _worker.update(loop=loop, ns=c.ns)


def worker_calibrate(target_ns, out_fd):
    """Write the loop count for which one pass alone lasts at least target_ns."""
    from .timing import run_loop

    loop, ns = _worker["loop"], _worker["ns"]
    n = 1
    while True:
        t = run_loop(loop, n, ns)
        if t >= target_ns or n >= 1 << 30:
            break
        n = max(n * 2, int(n * 1.2 * target_ns / max(t, 1)))
    os.write(out_fd, b"%d\n" % n)


def worker_run(n, ready_fd, go_fd, out_fd):
    """Say ready, wait for the start, run n iterations of the loop, and write when it
    finished and how long the loop took (perf_counter_ns, the same clock in every
    interpreter of the process)."""
    from .timing import run_loop

    loop, ns = _worker["loop"], _worker["ns"]
    os.write(ready_fd, b"r")
    os.read(go_fd, 1)
    elapsed = run_loop(loop, n, ns)
    end = time.perf_counter_ns()
    os.write(out_fd, b"%d %d\n" % (end, elapsed))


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


def _setup_source(lib):
    # the sub-interpreter finds the benchmark and the installed libraries where we do
    return ("import sys\nsys.path[:] = %r\nfrom holvek_bench import parallel as _parallel\n"
            "_parallel.worker_setup(%r)\n" % (list(sys.path), lib))


def _read_all(fd):
    chunks = []
    while True:
        b = os.read(fd, 65536)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def _run_reading(be, interp, src_format):
    """Run src_format % out_fd in interp and return what it wrote to out_fd."""
    r, w = os.pipe()
    try:
        be.run(interp, src_format % w)
        os.close(w)
        w = None
        return _read_all(r).decode()
    finally:
        os.close(r)
        if w is not None:
            os.close(w)


def one_pass(be, interps, n):
    """Time one start of len(interps) interpreters together, each running n iterations:
    (wall ns from the start to the last finish, [each loop's own ns])."""
    k = len(interps)
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    out_r, out_w = os.pipe()
    errors = []
    src = "_parallel.worker_run(%d, %d, %d, %d)\n" % (n, ready_w, go_r, out_w)

    def enter(interp):
        try:
            be.run(interp, src)
        except BaseException as exc:  # reported below, after every thread ended
            errors.append(exc)

    threads = [threading.Thread(target=enter, args=(i,), daemon=True) for i in interps]
    try:
        for t in threads:
            t.start()
        ready, deadline = 0, time.monotonic() + READY_TIMEOUT
        while ready < k and not errors and time.monotonic() < deadline:
            if select.select([ready_r], [], [], 0.2)[0]:
                ready += len(os.read(ready_r, k - ready))
        start = time.perf_counter_ns()
        # every interpreter still waiting is let go, also when one of them failed
        os.write(go_w, b"g" * k)
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        if ready < k:
            raise WorkerFailed("only %d of %d interpreters reached the start in %d s" % (ready, k, READY_TIMEOUT))
        os.close(out_w)
        out_w = None
        lines = _read_all(out_r).decode().split()
    finally:
        for fd in (ready_r, ready_w, go_r, go_w, out_r, out_w):
            if fd is not None:
                os.close(fd)
    ends, loops = [int(x) for x in lines[0::2]], [int(x) for x in lines[1::2]]
    if len(ends) != k:
        raise WorkerFailed("%d of %d interpreters reported a time" % (len(ends), k))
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
    pools = {lib: [] for lib in libs}
    try:
        for lib in libs:
            for _ in range(max(KS)):
                interp = be.create()
                pools[lib].append(interp)
                try:
                    be.run(interp, _setup_source(lib))
                except WorkerFailed as exc:
                    last = [x for x in str(exc).strip().splitlines() if x.strip()]
                    return None, "%s does not work in an isolated sub-interpreter here (%s): %s" % (
                        lib, be.name, (last[-1] if last else "failed")[:160])
        counts = {lib: int(_run_reading(be, pools[lib][0], "_parallel.worker_calibrate(%d, %%d)\n" % target_ns))
                  for lib in libs}
        result = Result(list(libs), KS, counts, repeats, target_ns, be.name)
        for _ in range(repeats):
            for k in KS:
                for lib in libs:
                    wall, loops = one_pass(be, pools[lib][:k], counts[lib])
                    cell = result.cells.get((lib, k))
                    if cell is None or wall < cell["wall_ns"]:
                        ops = k * counts[lib] * unroll
                        result.cells[(lib, k)] = {"wall_ns": wall, "loops_ns": loops,
                                                  "ops_per_s": ops * 1e9 / max(wall, 1)}
            if progress:
                progress()
        return result, None
    finally:
        for pool in pools.values():
            for interp in pool:
                be.close(interp)
