#!/usr/bin/env python3
"""Benchmark _holvek_core against the Python DI libraries and the hand-written limit.

    python bench/run.py [--quick] [--out DIR] [--only WORKLOAD]

Runs, in one process, every workload on _holvek_core, on every peer library that
imports on this interpreter (dependency-injector, punq, injector, lagom, rodi,
dishka, svcs; the ones missing are named as skipped) and on the hand-written limit:
the same work done with plain Python calls. Prints a markdown table of nanoseconds
per operation with the ratio to the limit, writes it to DIR/latest.md (with the
machine and interpreter above it), the raw numbers to DIR/latest.json and a chart to
DIR/latest.png (when matplotlib is installed).

Timing: every operation is an expression run in a generated loop, unrolled ten times,
with its names held in local variables and the garbage collector off. The loop count
is calibrated until one repeat lasts long enough; repeats are taken in rounds that
time every cell (workload and library) in turn, and the best repeat of each cell is
reported, minus the cost of the same loop with an empty body (shown in the header).
The scale workload runs each measurement in a fresh subprocess, so resident-size
growth is the container's own.

Workloads (see bench/README.md): 1 singleton, 2 transient, 3 transient with three
transient dependencies, 4 graph of 20 providers, 5 batch of 100 keys, 6 scale.
"""

import argparse
import gc
import importlib
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.join(HERE, "results")
UNROLL = 10

PEERS = ["dependency-injector", "punq", "injector", "lagom", "rodi", "dishka", "svcs"]
PEER_MODULES = {
    "dependency-injector": "dependency_injector",
    "punq": "punq",
    "injector": "injector",
    "lagom": "lagom",
    "rodi": "rodi",
    "dishka": "dishka",
    "svcs": "svcs",
}
OURS = "_holvek_core"
LIMIT = "limit"

WORKLOAD_NAMES = {
    "1": "singleton",
    "2": "transient",
    "3": "deps3",
    "4": "graph20",
    "5": "batch100",
    "6": "scale",
}

# Rows of the main table: (row id, workload, label).
ROWS = [
    ("w1", "1", "1 cached singleton"),
    ("w1floor", "1", "1 floor: a no-op method of the same calling convention"),
    ("w2", "2", "2 transient, no deps"),
    ("w3", "3", "3 transient + 3 transient deps"),
    ("w3floor", "3", "3 floor: the same four calls made by a C method of the same calling convention"),
    ("w4", "4", "4 graph of 20, resolve root"),
    ("w4plan", "4", "4 graph of 20, resolve_many_plan([root])"),
    ("w5one", "5", "5 batch of 100, one by one"),
    ("w5many", "5", "5 batch of 100, resolve_many"),
    ("w5plan", "5", "5 batch of 100, resolve_many_plan"),
]

# ---------------------------------------------------------------------------
# The classes every library builds. Each library gets its own fresh set, so
# caches one library keeps on a type cannot help or hurt another.

# The graph of workload 4: 10 singleton leaves shared by six transient nodes
# (three leaves each, overlapping), three transient nodes above those and one
# transient root. Transients form a tree, so per-request caching (svcs, dishka)
# and plain transients make the same calls: 10 constructions and 18 fetches of a
# singleton per resolve.
GRAPH_LEAVES = list(range(10))
GRAPH = {}  # index -> list of dependency indexes
for _i in GRAPH_LEAVES:
    GRAPH[_i] = []
for _j, _deps in enumerate([(0, 1, 2), (2, 3, 4), (4, 5, 6), (6, 7, 8), (8, 9, 0), (1, 3, 5)]):
    GRAPH[10 + _j] = list(_deps)
GRAPH[16] = [10, 11]
GRAPH[17] = [12, 13]
GRAPH[18] = [14, 15]
GRAPH[19] = [16, 17, 18]
GRAPH_ROOT = 19
BATCH = 100


class Domain:
    """One set of freshly made classes (attributes named as in the workloads)."""


def make_domain(inject=None):
    """Make the classes. `inject` decorates every __init__ that takes arguments."""
    ns = {"_inject": inject if inject is not None else (lambda f: f)}
    src = [
        "class Config:\n    pass\n",
        "class Plain:\n    pass\n",
        "class A:\n    pass\n",
        "class B:\n    pass\n",
        "class C:\n    pass\n",
        "class Svc:\n"
        "    @_inject\n"
        "    def __init__(self, a: A, b: B, c: C):\n"
        "        self.deps = (a, b, c)\n",
    ]
    for i in range(20):
        deps = GRAPH[i]
        if not deps:
            src.append("class G%d:\n    pass\n" % i)
            continue
        params = ", ".join("p%d: G%d" % (n, d) for n, d in enumerate(deps))
        names = ", ".join("p%d" % n for n in range(len(deps)))
        src.append(
            "class G%d:\n    @_inject\n    def __init__(self, %s):\n        self.deps = (%s,)\n"
            % (i, params, names)
        )
    for i in range(BATCH):
        src.append("class K%d:\n    pass\n" % i)
    exec(compile("\n".join(src), "<bench-domain>", "exec"), ns)
    d = Domain()
    for name in ("Config", "Plain", "A", "B", "C", "Svc"):
        setattr(d, name, ns[name])
    d.graph = [ns["G%d" % i] for i in range(20)]
    d.batch = [ns["K%d" % i] for i in range(BATCH)]
    return d


def graph_expr(i, leaf_name, make_name):
    """The hand-written expression that builds node i of the graph."""
    if not GRAPH[i]:
        return leaf_name(i)
    return "%s(%s)" % (make_name(i), ", ".join(graph_expr(d, leaf_name, make_name) for d in GRAPH[i]))


# ---------------------------------------------------------------------------
# Cases: how each library does each row. A case is (pre, expr, ns, probe):
# `pre` is statements run before the expression in the timed body (may be ""),
# `expr` the operation, `ns` the names both use, `probe` the expression whose
# value the sanity check looks at (defaults to expr).


def case(expr, ns, pre="", probe=None):
    return {"pre": pre, "expr": expr, "ns": ns, "probe": probe or expr}


def cases_limit():
    d = make_domain()
    cfg = d.Config()
    leaves = {"s%d" % i: d.graph[i]() for i in GRAPH_LEAVES}
    ns = dict(leaves)
    ns.update({"G%d" % i: d.graph[i] for i in range(20)})
    ns.update({"K%d" % i: d.batch[i] for i in range(BATCH)})
    ns.update(getitem={"config": cfg}.__getitem__, Plain=d.Plain, A=d.A, B=d.B, C=d.C, Svc=d.Svc)
    root = graph_expr(GRAPH_ROOT, lambda i: "s%d" % i, lambda i: "G%d" % i)
    batch = "[%s]" % ", ".join("K%d()" % i for i in range(BATCH))
    return {
        "w1": case('getitem("config")', ns),
        "w2": case("Plain()", ns),
        "w3": case("Svc(A(), B(), C())", ns),
        "w4": case(root, ns),
        "w5one": case(batch, ns),
    }


def cases_holvek(mod):
    d = make_domain()
    c = mod.Container()
    c.register_provider("config", d.Config, True, False, [])
    c.register_provider("plain", d.Plain, False, False, [])
    c.register_provider("a", d.A, False, False, [])
    c.register_provider("b", d.B, False, False, [])
    c.register_provider("c", d.C, False, False, [])
    c.register_provider("svc", d.Svc, False, False, ["a", "b", "c"])
    for i in range(20):
        c.register_provider("g%d" % i, d.graph[i], not GRAPH[i], False, ["g%d" % x for x in GRAPH[i]])
    keys = ["k%d" % i for i in range(BATCH)]
    for k, cls in zip(keys, d.batch):
        c.register_provider(k, cls, False, False, [])
    ns = {
        "resolve": c.resolve,
        "resolve_many": c.resolve_many,
        "plan": c.resolve_many_plan,
        "keys": keys,
        "root": ["g%d" % GRAPH_ROOT],
        "_keep": c,
    }
    floor = floor_module()
    cases = {}
    if floor is not None:
        ns["same"] = floor.same
        ns["make3"] = floor.make3
        floor.set_classes(d.Svc, d.A, d.B, d.C)
        cases = {"w1floor": case('same("config")', ns), "w3floor": case('make3("svc")', ns)}
    return {
        **cases,
        "w1": case('resolve("config")', ns),
        "w2": case('resolve("plain")', ns),
        "w3": case('resolve("svc")', ns),
        "w4": case('resolve("g19")', ns),
        "w4plan": case("plan(root)", ns, probe="plan(root)[0]"),
        "w5one": case("[resolve(k) for k in keys]", ns),
        "w5many": case("resolve_many(keys)", ns),
        "w5plan": case("plan(keys)", ns),
    }


FLOOR_SOURCE = r"""
#include <Python.h>

/* Workload 1: returns its argument. */
static PyObject* same(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a = PyTuple_GetItem(args, 0);
    Py_XINCREF(a);
    return a;
}

/* Workload 3: Svc(A(), B(), C()) through the calls a module limited to the stable ABI
   has: vectorcall from 3.12 on, an argument tuple before. */
static PyObject* classes[4]; /* Svc, A, B, C */

static PyObject* set_classes(PyObject* self, PyObject* args) {
    for (int i = 0; i < 4; i++) {
        PyObject* c = PyTuple_GetItem(args, i);
        if (c == NULL) return NULL;
        Py_INCREF(c);
        Py_XDECREF(classes[i]);
        classes[i] = c;
    }
    Py_RETURN_NONE;
}

static PyObject* make3(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* made[3] = {NULL, NULL, NULL};
    PyObject* result = NULL;
    if (PyTuple_GetItem(args, 0) == NULL) return NULL;
#if Py_LIMITED_API >= 0x030C0000
    for (int i = 0; i < 3; i++)
        if ((made[i] = PyObject_Vectorcall(classes[i + 1], NULL, 0, NULL)) == NULL) goto done;
    result = PyObject_Vectorcall(classes[0], made, 3, NULL);
#else
    static PyObject* empty = NULL;
    if (empty == NULL && (empty = PyTuple_New(0)) == NULL) return NULL;
    for (int i = 0; i < 3; i++)
        if ((made[i] = PyObject_Call(classes[i + 1], empty, NULL)) == NULL) goto done;
    PyObject* tuple = PyTuple_New(3);
    if (tuple == NULL) goto done;
    for (int i = 0; i < 3; i++) {
        PyTuple_SetItem(tuple, i, made[i]);
        made[i] = NULL;
    }
    result = PyObject_Call(classes[0], tuple, NULL);
    Py_DECREF(tuple);
#endif
done:
    for (int i = 0; i < 3; i++) Py_XDECREF(made[i]);
    return result;
}

static PyMethodDef methods[] = {
    {"same", (PyCFunction)(void (*)(void))same, METH_VARARGS | METH_KEYWORDS, ""},
    {"make3", (PyCFunction)(void (*)(void))make3, METH_VARARGS | METH_KEYWORDS, ""},
    {"set_classes", set_classes, METH_VARARGS, ""},
    {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "_bench_floor", "", -1, methods};
PyMODINIT_FUNC PyInit__bench_floor(void) { return PyModule_Create(&def); }
"""


def floor_module():
    """A C method with Container's calling convention (argument tuple and keyword
    dictionary) that only returns its argument: the part of workload 1 that no
    implementation of that convention can avoid. None when no C compiler is at hand."""
    import importlib.util
    import sysconfig
    import tempfile

    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    d = tempfile.mkdtemp(prefix="holvek-floor-")
    src = os.path.join(d, "floor.c")
    so = os.path.join(d, "_bench_floor.abi3.so")
    # The stable ABI of this interpreter: what an abi3 module may use on it.
    limited = 0x030C0000 if sys.version_info >= (3, 12) else 0x03090000
    with open(src, "w") as f:
        f.write("#define Py_LIMITED_API 0x%08X\n" % limited + FLOOR_SOURCE)
    r = subprocess.run([cc, "-O2", "-shared", "-fPIC", "-I", sysconfig.get_paths()["include"], src, "-o", so],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return None
    spec = importlib.util.spec_from_file_location("_bench_floor", so)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def cases_dependency_injector(mod):
    from dependency_injector import containers, providers

    d = make_domain()
    box = containers.DynamicContainer()
    box.config = providers.Singleton(d.Config)
    box.plain = providers.Factory(d.Plain)
    box.a = providers.Factory(d.A)
    box.b = providers.Factory(d.B)
    box.c = providers.Factory(d.C)
    box.svc = providers.Factory(d.Svc, a=box.a, b=box.b, c=box.c)
    made = {}
    for i in range(20):
        if GRAPH[i]:
            made[i] = providers.Factory(d.graph[i], *[made[x] for x in GRAPH[i]])
        else:
            made[i] = providers.Singleton(d.graph[i])
        setattr(box, "g%d" % i, made[i])
    batch = []
    for i, cls in enumerate(d.batch):
        p = providers.Factory(cls)
        setattr(box, "k%d" % i, p)
        batch.append(p)
    ns = {"config": box.config, "plain": box.plain, "svc": box.svc, "root": box.g19, "batch": batch}
    return {
        "w1": case("config()", ns),
        "w2": case("plain()", ns),
        "w3": case("svc()", ns),
        "w4": case("root()", ns),
        "w5one": case("[p() for p in batch]", ns),
    }


def cases_punq(mod):
    d = make_domain()
    c = mod.Container()
    c.register(d.Config, scope=mod.Scope.singleton)
    for cls in (d.Plain, d.A, d.B, d.C, d.Svc):
        c.register(cls)
    for i in range(20):
        if GRAPH[i]:
            c.register(d.graph[i])
        else:
            c.register(d.graph[i], scope=mod.Scope.singleton)
    for cls in d.batch:
        c.register(cls)
    return typed_cases(c.resolve, d)


def cases_injector(mod):
    d = make_domain(inject=mod.inject)

    def configure(binder):
        binder.bind(d.Config, scope=mod.singleton)
        for cls in (d.Plain, d.A, d.B, d.C, d.Svc):
            binder.bind(cls)
        for i in range(20):
            if GRAPH[i]:
                binder.bind(d.graph[i])
            else:
                binder.bind(d.graph[i], scope=mod.singleton)
        for cls in d.batch:
            binder.bind(cls)

    inj = mod.Injector([configure])
    return typed_cases(inj.get, d)


def cases_lagom(mod):
    d = make_domain()
    c = mod.Container()
    # Singletons are declared; everything else lagom wires from the annotations.
    c[d.Config] = mod.Singleton(d.Config)
    for i in GRAPH_LEAVES:
        c[d.graph[i]] = mod.Singleton(d.graph[i])
    ns = {"c": c}
    ns.update(type_names(d))
    return {
        "w1": case("c[Config]", ns),
        "w2": case("c[Plain]", ns),
        "w3": case("c[Svc]", ns),
        "w4": case("c[Root]", ns),
        "w5one": case("[c[T] for T in batch]", ns),
    }


def cases_rodi(mod):
    d = make_domain()
    c = mod.Container()
    c.add_singleton(d.Config)
    for cls in (d.Plain, d.A, d.B, d.C, d.Svc):
        c.add_transient(cls)
    for i in range(20):
        if GRAPH[i]:
            c.add_transient(d.graph[i])
        else:
            c.add_singleton(d.graph[i])
    for cls in d.batch:
        c.add_transient(cls)
    services = c.build_provider()
    return typed_cases(services.get, d)


def cases_dishka(mod):
    d = make_domain()
    p = mod.Provider(scope=mod.Scope.APP)
    p.provide(d.Config)  # cached in the app scope: a singleton
    for cls in (d.Plain, d.A, d.B, d.C, d.Svc):
        p.provide(cls, cache=False)
    for i in range(20):
        p.provide(d.graph[i], cache=not GRAPH[i])
    for cls in d.batch:
        p.provide(cls, cache=False)
    container = mod.make_container(p)
    cases = typed_cases(container.get, d)
    cases["w5one"]["ns"]["_keep"] = container
    return cases


def cases_svcs(mod):
    d = make_domain()
    reg = mod.Registry()
    reg.register_value(d.Config, d.Config())
    for cls in (d.Plain, d.A, d.B, d.C):
        reg.register_factory(cls, cls)
    autowire = getattr(mod, "autowire", None)

    def wired(cls, deps):
        if autowire is not None:
            return autowire(cls)
        # releases before autowire: a factory that takes the container
        def factory(svcs_container):
            return cls(*svcs_container.get(*deps))

        return factory

    reg.register_factory(d.Svc, wired(d.Svc, (d.A, d.B, d.C)))
    for i in range(20):
        if GRAPH[i]:
            reg.register_factory(d.graph[i], wired(d.graph[i], [d.graph[x] for x in GRAPH[i]]))
        else:
            reg.register_value(d.graph[i], d.graph[i]())
    for cls in d.batch:
        reg.register_factory(cls, cls)
    # A container lives as long as a request and caches what it made; a
    # transient is therefore made in a fresh container. Singletons are values
    # of the registry, fetched through one long-lived container.
    app = mod.Container(reg)
    ns = {"get": app.get, "Container": mod.Container, "reg": reg}
    ns.update(type_names(d))
    return {
        "w1": case("get(Config)", ns),
        "w2": case("Container(reg).get(Plain)", ns),
        "w3": case("Container(reg).get(Svc)", ns),
        "w4": case("Container(reg).get(Root)", ns),
        "w5one": case("[get1(T) for T in batch]", ns, pre="get1 = Container(reg).get"),
        "w5many": case("Container(reg).get(*batch)", ns),
    }


def type_names(d):
    return {
        "Config": d.Config,
        "Plain": d.Plain,
        "Svc": d.Svc,
        "Root": d.graph[GRAPH_ROOT],
        "batch": list(d.batch),
    }


def typed_cases(get, d):
    ns = {"get": get}
    ns.update(type_names(d))
    return {
        "w1": case("get(Config)", ns),
        "w2": case("get(Plain)", ns),
        "w3": case("get(Svc)", ns),
        "w4": case("get(Root)", ns),
        "w5one": case("[get(T) for T in batch]", ns),
    }


BUILDERS = {
    "dependency-injector": cases_dependency_injector,
    "punq": cases_punq,
    "injector": cases_injector,
    "lagom": cases_lagom,
    "rodi": cases_rodi,
    "dishka": cases_dishka,
    "svcs": cases_svcs,
}

# ---------------------------------------------------------------------------
# Sanity: every case must do what its row says before it is timed.


def names_of(seq):
    return [type(x).__name__ for x in seq]


def check_row(row, first, second):
    if row == "w1":
        assert type(first).__name__ == "Config", first
        assert first is second, "singleton made twice"
    elif row == "w2":
        assert type(first).__name__ == "Plain", first
        assert first is not second, "transient returned twice"
    elif row in ("w3", "w3floor"):
        assert type(first).__name__ == "Svc", first
        assert names_of(first.deps) == ["A", "B", "C"], first.deps
        assert first is not second and first.deps[0] is not second.deps[0], "transient shared"
    elif row.startswith("w4"):
        assert type(first).__name__ == "G19", first
        mid = first.deps[0]
        assert names_of(mid.deps) == ["G10", "G11"], mid.deps
        assert names_of(mid.deps[0].deps) == ["G0", "G1", "G2"]
        # a leaf is one shared singleton, within a resolve and across resolves
        assert mid.deps[0].deps[2] is mid.deps[1].deps[0], "leaf singleton not shared"
        assert mid.deps[0].deps[0] is second.deps[0].deps[0].deps[0], "leaf singleton made twice"
        assert first.deps[0] is not second.deps[0], "transient shared"
    elif row == "w1floor":
        assert first == "config" and first is second
    elif row.startswith("w5"):
        assert names_of(first) == ["K%d" % i for i in range(BATCH)], names_of(first)[:3]
        assert first[0] is not second[0], "transient shared"
    else:
        raise AssertionError(row)


# ---------------------------------------------------------------------------
# Timing.


def make_loop(pre, expr, names):
    """A function timing `range(n)` iterations of the body unrolled UNROLL times."""
    body = ("%s; %s" % (pre, expr)) if pre else expr
    lines = ["def _loop(_it, _timer, _ns):"]
    for name in sorted(names):
        lines.append("    %s = _ns[%r]" % (name, name))
    lines.append("    _t0 = _timer()")
    lines.append("    for _ in _it:")
    for _ in range(UNROLL):
        lines.append("        " + body)
    lines.append("    return _timer() - _t0")
    scope = {}
    exec(compile("\n".join(lines) + "\n", "<bench-loop>", "exec"), scope)
    return scope["_loop"]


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

    @staticmethod
    def _run(loop, n, ns):
        timer = time.perf_counter_ns
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            return loop(range(n), timer, ns)
        finally:
            if was_enabled:
                gc.enable()

    def calibrate(self, loop, ns):
        """The iteration count for which one repeat lasts at least the target."""
        n = 1
        while True:
            t = self._run(loop, n, ns)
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
                per = self._run(loop, counts[name], ns) / counts[name]
                best[name] = min(best.get(name, per), per)
            gc.collect()
            if progress:
                progress()
        self.empty_ns = best.pop(empty)
        return {name: max(v - self.empty_ns, 0.0) for name, v in best.items()}


def probe(c):
    scope = dict(c["ns"])
    if c["pre"]:
        exec(c["pre"], scope)
    return eval(c["probe"], scope)


# ---------------------------------------------------------------------------
# Workload 6: scale, each measurement in a fresh subprocess.


def rss_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError):
        return None


def best_of(fn, repeats):
    gc.disable()
    try:
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter_ns()
            fn()
            times.append(time.perf_counter_ns() - t0)
    finally:
        gc.enable()
    return min(times)


def repeats_for(n, quick):
    if quick:
        return 2
    return 7 if n <= 100_000 else 5


def scale_child(job):
    """Run one scale measurement and return its numbers (runs in a subprocess)."""
    lib, kind, n, quick = job["lib"], job["kind"], job["n"], job["quick"]
    keys = ["k%d" % i for i in range(n)]
    repeats = repeats_for(n, quick)
    if kind == "register":
        deps = [[keys[i + 1]] if i + 1 < n else [] for i in range(n)]
        pairs = list(zip(keys, deps))
        gc.collect()
        t0 = time.perf_counter_ns()
        for k, dk in pairs:
            pass
        empty = time.perf_counter_ns() - t0
        holder = []
        if lib == OURS:
            import _holvek_core

            c = _holvek_core.Container()
            holder.append(c)
            reg = c.register_provider
            gc.collect()
            before = rss_bytes()
            t0 = time.perf_counter_ns()
            for k, dk in pairs:
                reg(k, tuple, False, False, dk)
            t = time.perf_counter_ns() - t0
        elif lib == LIMIT:
            table = {}
            holder.append(table)
            gc.collect()
            before = rss_bytes()
            t0 = time.perf_counter_ns()
            for k, dk in pairs:
                table[k] = tuple
            t = time.perf_counter_ns() - t0
        elif lib == "dependency-injector":
            from dependency_injector import containers, providers

            box = containers.DynamicContainer()
            holder.append(box)
            factory = providers.Factory
            gc.collect()
            before = rss_bytes()
            t0 = time.perf_counter_ns()
            for k, dk in pairs:
                setattr(box, k, factory(tuple))
            t = time.perf_counter_ns() - t0
        else:
            raise ValueError(lib)
        gc.collect()
        after = rss_bytes()
        out = {"ns_per_op": max(t - empty, 0) / n}
        if before is not None and after is not None:
            out["bytes_per_provider"] = (after - before) / n
        return out

    # Resolution at scale: chains (each key depends on the next) and planned
    # graphs (key i depends on i-1 and i//2). The callables are builtins that
    # return the empty tuple, so the time is the container's own.
    if lib == OURS:
        import _holvek_core

        c = _holvek_core.Container()
        if kind in ("chain", "chain_plan"):
            for i in range(n):
                c.register_provider(keys[i], tuple, False, False, [keys[i + 1]] if i + 1 < n else [])
            head = keys[0]
            if kind == "chain":
                resolve = c.resolve
                fn = lambda: resolve(head)  # noqa: E731
            else:
                plan = c.resolve_many_plan
                req = [head]
                fn = lambda: plan(req)  # noqa: E731
        elif kind == "graph_plan":
            c.register_provider(keys[0], tuple, False, False, [])
            if n > 1:
                c.register_provider(keys[1], tuple, False, False, [keys[0]])
            for i in range(2, n):
                c.register_provider(keys[i], max, False, False, [keys[i - 1], keys[i // 2]])
            plan = c.resolve_many_plan
            req = [keys[n - 1]]
            fn = lambda: plan(req)  # noqa: E731
        else:
            raise ValueError(kind)
    elif lib == LIMIT:
        if kind in ("chain", "chain_plan"):
            fs = [tuple] * (n - 1)
            leaf = tuple

            def fn():
                x = leaf()
                for f in fs:
                    x = f(x)
                return x

        elif kind == "graph_plan":
            steps = [(max, i - 1, i // 2) for i in range(2, n)]

            def fn():
                v = [()]
                if n > 1:
                    v.append(tuple(v[0]))
                append = v.append
                for f, a, b in steps:
                    append(f(v[a], v[b]))
                return v[-1]

        else:
            raise ValueError(kind)
    elif lib == "dependency-injector":
        from dependency_injector import containers, providers

        if kind != "chain":
            raise ValueError(kind)
        box = containers.DynamicContainer()
        prev = providers.Factory(tuple)
        setattr(box, keys[n - 1], prev)
        for i in range(n - 2, -1, -1):
            prev = providers.Factory(tuple, prev)
            setattr(box, keys[i], prev)
        fn = prev
    else:
        raise ValueError(lib)
    fn()  # warm up, and fail here rather than inside the timing
    return {"ns_per_op": best_of(fn, repeats) / n}


def run_scale_job(job, timeout):
    cmd = [sys.executable, os.path.abspath(__file__), "--scale-child", json.dumps(job)]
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


# ---------------------------------------------------------------------------
# Report.


def machine_lines(versions):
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
    lines = [
        "- Machine: %s, nproc %s, %s %s" % (cpu, nproc, platform.system(), platform.machine()),
        "- Interpreter: %s %s (%s)" % (platform.python_implementation(), platform.python_version(), sys.executable),
        "- Libraries: " + ", ".join("%s %s" % kv for kv in versions.items()),
    ]
    return lines


def dist_version(name):
    try:
        from importlib import metadata
    except ImportError:  # pragma: no cover
        return "?"
    try:
        return metadata.version(name)
    except Exception:
        return "?"


def fmt_ns(v):
    if v >= 100_000:
        return "%.0f" % v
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


def main_table(libs, results):
    head = "| workload (ns per op, × limit) | " + " | ".join(libs) + " |"
    sep = "|---|" + "---:|" * len(libs)
    out = [head, sep]
    for row, _w, label in ROWS:
        if row not in results:
            continue
        cells = results[row]
        limit = cells.get(LIMIT)
        if row in ("w1floor", "w3floor"):
            limit = results.get(row[:2], {}).get(LIMIT)
        if row.startswith("w4plan"):
            limit = results.get("w4", {}).get(LIMIT)
        if row.startswith("w5"):
            limit = results.get("w5one", {}).get(LIMIT)
        if isinstance(limit, str):
            limit = None
        out.append(
            "| %s | %s |" % (label, " | ".join(fmt_cell(cells.get(lib, ""), limit) for lib in libs))
        )
    return out


SCALE_ROWS = [
    ("register", "6 register N providers: ns per registration"),
    ("register_bytes", "6 register N providers: bytes per provider (resident size)"),
    ("chain", "6 chain, resolve(head): ns per key"),
    ("chain_plan", "6 chain, resolve_many_plan([head]): ns per key"),
    ("graph_plan", "6 planned graph (i needs i-1, i//2): ns per key"),
]


def scale_table(scale, libs):
    out = ["| scale | N | " + " | ".join(libs) + " |", "|---|---:|" + "---:|" * len(libs)]
    for kind, label in SCALE_ROWS:
        for n in sorted({k[2] for k in scale if k[1] == kind.replace("_bytes", "")}):
            cells = []
            for lib in libs:
                r = scale.get((lib, kind.replace("_bytes", ""), n))
                if r is None:
                    cells.append("")
                elif "error" in r:
                    cells.append(r["error"])
                elif kind == "register_bytes":
                    b = r.get("bytes_per_provider")
                    cells.append("" if b is None else "%.0f" % b)
                else:
                    cells.append(fmt_ns(r["ns_per_op"]))
            out.append("| %s | %s | %s |" % (label, "{:,}".format(n), " | ".join(cells)))
    return out


def target_lines(results, scale, sizes, reg_n):
    out = []

    def ratio(row):
        cells = results.get(row, {})
        ours, lim = cells.get(OURS), cells.get(LIMIT)
        if isinstance(ours, float) and isinstance(lim, float) and lim > 0:
            return ours / lim
        return None

    r1 = ratio("w1")
    if r1 is not None:
        out.append("- Workload 1 vs limit: %.2f× (target ≤ 2.0×): %s" % (r1, "met" if r1 <= 2.0 else "MISSED"))
    floor = results.get("w1floor", {}).get(OURS)
    ours1, lim1 = results.get("w1", {}).get(OURS), results.get("w1", {}).get(LIMIT)
    if all(isinstance(v, float) for v in (floor, ours1, lim1)) and lim1 > 0:
        out.append(
            "- Workload 1, where the time goes: the calling convention of the method table alone (a no-op C "
            "method taking an argument tuple and keyword dictionary) costs %s ns (%.2f× the limit); "
            "binding, key conversion, lock, lookup and result add %s ns"
            % (fmt_ns(floor), floor / lim1, fmt_ns(max(ours1 - floor, 0.0)))
        )
    r3 = ratio("w3")
    if r3 is not None:
        out.append(
            "- Workload 3 vs limit: %.2f× (target ≤ 1.3×, aim 1.15×): %s"
            % (r3, ("met, aim met" if r3 <= 1.15 else "met, aim missed") if r3 <= 1.3 else "MISSED")
        )
    floor3 = results.get("w3floor", {}).get(OURS)
    ours3, lim3 = results.get("w3", {}).get(OURS), results.get("w3", {}).get(LIMIT)
    if all(isinstance(v, float) for v in (floor3, ours3, lim3)) and lim3 > 0:
        out.append(
            "- Workload 3, where the time goes: the four calls made by a C method of the same calling "
            "convention, with the calls of the stable ABI, cost %s ns (%.2f× the limit); lookups, cycle "
            "guard, lock and the rest of resolution add %s ns"
            % (fmt_ns(floor3), floor3 / lim3, fmt_ns(max(ours3 - floor3, 0.0)))
        )
    for row, _w, label in [r for r in ROWS if r[0] in ("w1", "w2", "w3", "w4")]:
        cells = results.get(row, {})
        ours = cells.get(OURS)
        peers = {k: v for k, v in cells.items() if k not in (OURS, LIMIT) and isinstance(v, float)}
        if not isinstance(ours, float) or not peers:
            continue
        best = min(peers, key=peers.get)
        verdict = "fastest" if ours < peers[best] else "LOSES"
        out.append(
            "- %s: fastest peer %s at %s ns, %s at %s ns (%.2f× the peer): %s"
            % (label, best, fmt_ns(peers[best]), OURS, fmt_ns(ours), ours / peers[best], verdict)
        )
    lo, hi = min(sizes), max(sizes)
    for kind, label in (("chain", "chain resolve"), ("chain_plan", "chain plan"), ("graph_plan", "planned graph")):
        a, b = scale.get((OURS, kind, lo)), scale.get((OURS, kind, hi))
        if a and b and "error" not in a and "error" not in b and a["ns_per_op"] > 0:
            q = b["ns_per_op"] / a["ns_per_op"]
            out.append(
                "- Time per key, %s, %s vs %s keys: %.2f× (target ≤ 1.5×): %s"
                % (label, "{:,}".format(hi), "{:,}".format(lo), q, "met" if q <= 1.5 else "MISSED")
            )
    r = scale.get((OURS, "register", reg_n))
    if r and "bytes_per_provider" in r:
        b = r["bytes_per_provider"]
        out.append(
            "- Bytes per registered provider (%s providers with one dependency key each): %.0f (target ≤ 150): %s"
            % ("{:,}".format(reg_n), b, "met" if b <= 150 else "MISSED")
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
    rows = [(row, label) for row, _w, label in ROWS if row in results]
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(17, 7), gridspec_kw={"width_ratios": [3, 1.3]})
    width = 0.8 / max(len(libs), 1)
    for j, lib in enumerate(libs):
        xs, ys = [], []
        for i, (row, _label) in enumerate(rows):
            v = results[row].get(lib)
            if isinstance(v, float) and v > 0:
                xs.append(i + (j - (len(libs) - 1) / 2) * width)
                ys.append(v)
        style = {"edgecolor": "black", "linewidth": 1.2} if lib in (OURS, LIMIT) else {}
        ax1.bar(xs, ys, width, label=legend_name(lib), **style)
    ax1.set_yscale("log")
    ax1.set_ylabel("ns per operation (log scale, lower is better)")
    ax1.set_xticks(range(len(rows)))
    ax1.set_xticklabels(["\n".join(textwrap.wrap(label, 15)) for _row, label in rows], fontsize=8)
    ax1.legend(fontsize=8, ncol=3)
    ax1.set_title("Workloads 1 to 5")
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
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return "chart written to %s" % path


def update_readme(table_md, path=None):
    """Put the latest results into a README between its markers (bench/README.md by default)."""
    path = path or os.path.join(HERE, "README.md")
    begin, end = "<!-- latest results: begin -->", "<!-- latest results: end -->"
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return
    if begin not in text or end not in text:
        return
    head, rest = text.split(begin, 1)
    _old, tail = rest.split(end, 1)
    with open(path, "w", encoding="utf-8") as f:
        f.write(head + begin + "\n" + table_md + "\n" + end + tail)


# ---------------------------------------------------------------------------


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
        help="run only this workload: 1-6 or %s (may be repeated)" % ", ".join(WORKLOAD_NAMES.values()),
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
                ap.error("unknown workload %r: choose from 1-6 or %s" % (w, ", ".join(by_name)))
        args.only = chosen
    else:
        args.only = set(WORKLOAD_NAMES)
    if args.out is None:
        # a quick run must not overwrite the published results
        args.out = os.path.join(tempfile.gettempdir(), "holvek-bench-quick") if args.quick else DEFAULT_OUT
    return args


def main(argv=None):
    args = parse_args(argv)
    if args.scale_child:
        print(json.dumps(scale_child(json.loads(args.scale_child))))
        return 0

    import _holvek_core

    libs = [LIMIT, OURS]
    versions = {"_holvek_core": dist_version("holvek-core")}
    mods, skipped = {}, []
    for peer in PEERS:
        try:
            mods[peer] = importlib.import_module(PEER_MODULES[peer])
        except ImportError as exc:
            if getattr(exc, "name", None) == PEER_MODULES[peer]:
                skipped.append("%s (not installed)" % peer)
            else:
                skipped.append("%s (does not import: %s)" % (peer, str(exc).splitlines()[0][:80]))
            continue
        except Exception as exc:
            skipped.append("%s (does not import: %s: %s)" % (peer, type(exc).__name__, str(exc)[:80]))
            continue
        libs.append(peer)
        versions[peer] = dist_version(peer)

    quick = args.quick
    timer = Timer(target_ns=2_000_000 if quick else 100_000_000, repeats=2 if quick else 7)
    results = {}  # row -> lib -> ns (float) or error text
    run_rows = [r for r in ROWS if r[1] in args.only]
    notes = []
    if run_rows:
        cells = {}  # (row, lib) -> (loop, ns)
        for lib in libs:
            try:
                if lib == LIMIT:
                    cases = cases_limit()
                elif lib == OURS:
                    cases = cases_holvek(_holvek_core)
                else:
                    cases = BUILDERS[lib](mods[lib])
            except Exception as exc:
                notes.append("%s: setup failed: %s: %s" % (lib, type(exc).__name__, exc))
                continue
            for row, _w, _label in run_rows:
                c = cases.get(row)
                if c is None:
                    continue
                try:
                    check_row(row, probe(c), probe(c))
                except Exception as exc:
                    results.setdefault(row, {})[lib] = "error"
                    notes.append("%s, %s: %s: %s" % (lib, row, type(exc).__name__, str(exc)[:120]))
                    continue
                cells[(row, lib)] = (make_loop(c["pre"], c["expr"], c["ns"]), c["ns"])
        sys.stderr.write("  timing %d cells in %d rounds\n" % (len(cells), timer.repeats))
        timed = timer.measure(cells, progress=lambda: sys.stderr.write("."))
        sys.stderr.write("\n")
        for (row, lib), per_iteration in timed.items():
            results.setdefault(row, {})[lib] = per_iteration / UNROLL
        for row, _w, _label in run_rows:
            for lib in libs:
                v = results.get(row, {}).get(lib)
                if v is not None:
                    sys.stderr.write("  %-20s %-8s %s\n" % (lib, row, v if isinstance(v, str) else "%.1f ns" % v))

    sizes = [1_000, 10_000] if quick else [1_000, 100_000, 1_000_000]
    reg_n = 10_000 if quick else 1_000_000
    scale = {}
    if "6" in args.only:
        timeout = 120 if quick else 900
        scale_libs = [lib for lib in (LIMIT, OURS, "dependency-injector") if lib in libs]
        jobs = [(lib, "register", reg_n) for lib in scale_libs]
        for kind in ("chain", "chain_plan", "graph_plan"):
            for n in sizes:
                for lib in scale_libs:
                    if lib == "dependency-injector" and kind != "chain":
                        continue
                    jobs.append((lib, kind, n))
        for lib, kind, n in jobs:
            r = run_scale_job({"lib": lib, "kind": kind, "n": n, "quick": quick}, timeout)
            scale[(lib, kind, n)] = r
            sys.stderr.write("  %-20s %-10s %9d %s\n" % (lib, kind, n, r))
        absent = [p for p in PEERS if p in libs and p != "dependency-injector"]
        if absent:
            notes.append(
                "scale: %s key their registries by type; 10^6 generated classes would measure class "
                "creation, so they are not run at scale" % ", ".join(absent)
            )

    md = []
    md.append("# Benchmark results")
    md.append("")
    md.extend(machine_lines(versions))
    md.append(
        "- Method: time.perf_counter_ns over calibrated loops (body unrolled %d×, names in locals, gc off), "
        "best of %d repeats of ≥ %.0f ms each, taken in rounds that time every cell in turn; the empty loop (%.1f ns per iteration, i.e. %.2f ns per op) is "
        "subtracted. Scale rows: one fresh subprocess per cell, best of %s passes."
        % (UNROLL, timer.repeats, timer.target_ns / 1e6, timer.empty_ns, timer.empty_ns / UNROLL,
           "2" if quick else "5 to 7")
    )
    if quick:
        md.append("- Quick run (--quick): few iterations and small sizes; the numbers are only a smoke test.")
    md.append("- Skipped peers: " + ("; ".join(skipped) if skipped else "none"))
    md.append("")
    if results:
        md.extend(main_table(libs, results))
        md.append("")
    if scale:
        scale_libs = [lib for lib in libs if any(k[0] == lib for k in scale)]
        md.extend(scale_table(scale, scale_libs))
        md.append("")
    targets = target_lines(results, scale, sizes, reg_n)
    if targets:
        md.append("Targets:")
        md.append("")
        md.extend(targets)
        md.append("")
    if notes:
        md.append("Notes:")
        md.append("")
        md.extend("- " + n for n in notes)
        md.append("")
    text = "\n".join(md)

    os.makedirs(args.out, exist_ok=True)
    chart_path = os.path.join(args.out, "latest.png")
    chart_msg = write_chart(chart_path, libs, results, scale, sizes)
    if chart_msg.startswith("chart written"):
        text += "\n![benchmark chart](latest.png)\n"
    with open(os.path.join(args.out, "latest.md"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(args.out, "latest.json"), "w", encoding="utf-8") as f:
        json.dump(
            {
                "quick": quick,
                "libraries": versions,
                "skipped": skipped,
                "empty_loop_ns_per_iteration": timer.empty_ns,
                "unroll": UNROLL,
                "results_ns_per_op": results,
                "scale": [dict(lib=k[0], kind=k[1], n=k[2], **v) for k, v in scale.items()],
            },
            f,
            indent=1,
        )
    if (
        not quick
        and os.path.abspath(args.out) == os.path.abspath(DEFAULT_OUT)
        and args.only == set(WORKLOAD_NAMES)
    ):
        body = text.replace("# Benchmark results\n", "", 1)
        update_readme(body.replace("](latest.png)", "](results/latest.png)"))
        update_readme(body.replace("](latest.png)", "](bench/results/latest.png)"),
                      os.path.join(os.path.dirname(HERE), "README.md"))
    print(text)
    print(chart_msg)
    print("results written to %s" % os.path.join(args.out, "latest.md"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
