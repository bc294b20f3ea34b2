"""Timing: generated loops, and the interleaved rounds that time the cells of a run.

Every measurement of the benchmark, in the main process and in the scale subprocesses,
runs a loop made by `make_loop` through `run_loop`; nothing else reads the clock.
"""

import gc
import io
import time
import tokenize

UNROLL = 10


def names_in(src):
    """The identifiers that a piece of source text uses."""
    tokens = tokenize.generate_tokens(io.StringIO(src).readline)
    return {tok.string for tok in tokens if tok.type == tokenize.NAME}


def make_loop(pre, expr, names, unroll=UNROLL):
    """A function `_loop(iterable, timer, ns)` that loads the names of `names` that the body
    uses from `ns` into local variables, then times one pass over the iterable whose body
    is `pre` followed by `expr`, written out `unroll` times. Returns the elapsed timer
    units. Only the names used become locals: a function with more than 256 locals reaches
    some of them through an extra instruction, which would be timed too."""
    body = (pre.splitlines() if pre else []) + expr.splitlines()
    lines = ["def _loop(_it, _timer, _ns):"]
    for name in sorted(set(names) & names_in("\n".join(body) + "\n")):
        lines.append("    %s = _ns[%r]" % (name, name))
    lines.append("    _t0 = _timer()")
    lines.append("    for _ in _it:")
    for _ in range(unroll):
        lines.extend("        " + line for line in body)
    lines.append("    return _timer() - _t0")
    scope = {}
    exec(compile("\n".join(lines) + "\n", "<bench-loop>", "exec"), scope)
    return scope["_loop"]


def run_loop(loop, n, ns, gc_off=True):
    """Nanoseconds that `n` iterations of a loop of make_loop take, with the garbage
    collector off unless `gc_off` is False."""
    was_enabled = gc.isenabled()
    if gc_off:
        gc.disable()
    try:
        return loop(range(n), time.perf_counter_ns, ns)
    finally:
        if was_enabled:
            gc.enable()


def best_pass(loop, ns, repeats):
    """The best of `repeats` single iterations of a loop, garbage collector off."""
    return min(run_loop(loop, 1, ns) for _ in range(repeats))


class Timer:
    """Times cells (one workload on one library) in interleaved rounds: every cell is
    calibrated once, then each round times one repeat of every cell in turn, and a
    cell's result is its best repeat. A slow spell on the machine then costs every
    cell a repeat or two instead of spoiling all repeats of the cells that ran in it,
    which keeps the ratios of one run comparable."""

    def __init__(self, target_ns, repeats):
        self.target_ns = target_ns
        self.repeats = repeats
        self.empty_ns = 0.0  # per iteration of the unrolled loop

    def calibrate(self, loop, ns):
        """The iteration count for which one repeat lasts at least the target."""
        n = 1
        while True:
            t = run_loop(loop, n, ns)
            if t >= self.target_ns or n >= 1 << 30:
                return n
            # aim a little past the target from the last measurement
            n = max(n * 2, int(n * 1.2 * self.target_ns / max(t, 1)))

    def measure(self, cells, progress=None):
        """cells: {name: (loop, ns)}. Returns {name: best ns per loop iteration}, with
        the empty loop (timed in the same rounds) subtracted, and sets empty_ns."""
        empty = object()
        plan = {empty: (make_loop("", "pass", ()), {})}
        plan.update(cells)
        counts = {}
        for name, (loop, ns) in plan.items():
            counts[name] = self.calibrate(loop, ns)
            gc.collect()
        best = {}
        for _ in range(self.repeats):
            for name, (loop, ns) in plan.items():
                per = run_loop(loop, counts[name], ns) / counts[name]
                best[name] = min(best.get(name, per), per)
            gc.collect()
            if progress:
                progress()
        self.empty_ns = best.pop(empty)
        return {name: max(v - self.empty_ns, 0.0) for name, v in best.items()}
