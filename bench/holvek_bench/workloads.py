"""The workloads: the rows of the tables, the classes every library builds, and the checks
every operation passes before it is timed.

A library's adapter (adapters/) says how that library does each row; this module says what
the row is. Each library gets its own fresh set of classes (`make_domain`), so caches one
library keeps on a type cannot help or hurt another.
"""

import collections

LIMIT = "limit"
OURS = "_holvek_core"

WORKLOAD_NAMES = {
    "1": "singleton",
    "2": "transient",
    "3": "deps3",
    "4": "graph20",
    "5": "batch100",
    "6": "scale",
    "7": "graph8",
    "8": "register",
    "9": "graph40",
}

# A row of the main table. `limit` is the row whose limit cell the ratios divide by (a row
# of its own limit, or of a sibling row doing the same work another way); `chart` is the
# short label under the chart's bars.
Row = collections.namedtuple("Row", "id workload label limit chart")

BATCH = 100
REGISTER_N = 100

# ---------------------------------------------------------------------------
# Graphs of classes: workload 4 and workload 7.


class Graph:
    """A graph of classes: node i needs the nodes deps[i], in that order. Singleton nodes
    are made once and shared; every other node is a transient. The transients form a
    tree (each transient class is needed by one node only), so a library that caches what
    it made for a request (svcs, dishka) makes the same calls as one that does not."""

    def __init__(self, prefix, deps, singletons, root):
        self.prefix = prefix  # keys "g0", "g1" ...; classes "G0", "G1" ...
        self.deps = deps
        self.singletons = frozenset(singletons)
        self.root = root

    def key(self, i):
        return "%s%d" % (self.prefix, i)

    def class_name(self, i):
        return "%s%d" % (self.prefix.upper(), i)

    def nodes(self):
        return sorted(self.deps)

    def order(self):
        """Every node once, each after its dependencies."""
        done, out = set(), []

        def visit(i):
            if i not in done:
                done.add(i)
                for d in self.deps[i]:
                    visit(d)
                out.append(i)

        for i in self.nodes():
            visit(i)
        return out

    def class_calls(self):
        """The class calls one resolve of the root makes once the singletons exist."""

        def calls(i):
            return 0 if i in self.singletons else 1 + sum(calls(d) for d in self.deps[i])

        return calls(self.root)

    def depth(self):
        def depth(i):
            return 1 + max((depth(d) for d in self.deps[i]), default=0)

        return depth(self.root)

    def expr(self, singleton_name, class_name):
        """The hand-written expression that builds the root, with the singletons given by
        name (local variables holding the shared instances)."""

        def build(i):
            if i in self.singletons:
                return singleton_name(i)
            return "%s(%s)" % (class_name(i), ", ".join(build(d) for d in self.deps[i]))

        return build(self.root)


def _graph20():
    """Workload 4: 10 singleton leaves shared by six transient nodes (three leaves each,
    overlapping), three transient nodes above those and one transient root: 10
    constructions and 18 fetches of a singleton per resolve."""
    deps = {i: [] for i in range(10)}
    for j, d in enumerate([(0, 1, 2), (2, 3, 4), (4, 5, 6), (6, 7, 8), (8, 9, 0), (1, 3, 5)]):
        deps[10 + j] = list(d)
    deps[16] = [10, 11]
    deps[17] = [12, 13]
    deps[18] = [14, 15]
    deps[19] = [16, 17, 18]
    return Graph("g", deps, range(10), 19)


def _graph8():
    """Workload 7, an application-like graph eight classes deep: seven levels of transient
    classes (127 in all), each needing one to three others, and six singletons that
    classes at every level share, at the bottom."""
    children = [2, 3, 1, 2]  # transient children per node, in turn
    deps, level, nxt, turn = {}, [0], 1, 0
    for _ in range(6):
        below = []
        for node in level:
            k = children[turn % len(children)]
            turn += 1
            deps[node] = list(range(nxt, nxt + k))
            below.extend(deps[node])
            nxt += k
        level = below
    for node in level:
        deps[node] = []
    singletons = list(range(nxt, nxt + 6))
    given = 0
    for i, node in enumerate(sorted(deps)):
        # one to three dependencies in all: singletons fill up the nodes with few
        extra = {0: 1 + i % 2, 1: 1 + i % 2, 2: i % 2, 3: 0}[len(deps[node])]
        for _ in range(extra):
            deps[node].append(singletons[given % len(singletons)])
            given += 1
    deps.update({s: [] for s in singletons})
    return Graph("d", deps, singletons, 0)


def _graph40():
    """Workload 9, a graph of 40 transient classes: a root needing three classes, each
    needing three more, down four levels (1 + 3 + 9 + 27), the 27 at the bottom without
    dependencies. Nothing is shared, so every resolve makes 40 class calls."""
    deps, level, nxt = {}, [0], 1
    for _ in range(3):
        below = []
        for node in level:
            deps[node] = list(range(nxt, nxt + 3))
            below.extend(deps[node])
            nxt += 3
        level = below
    for node in level:
        deps[node] = []
    return Graph("t", deps, (), 0)


GRAPH20 = _graph20()
GRAPH8 = _graph8()
GRAPH40 = _graph40()
GRAPHS = (GRAPH20, GRAPH8, GRAPH40)

ROWS = [
    Row("w1", "1", "1 cached singleton", "w1", None),
    Row("w1kw", "1", "1 cached singleton, resolve(key=k)", "w1", "1 singleton, key=k"),
    Row("w1made", "1", "1 cached singleton, a key made at run time: resolve(prefix + name), the making subtracted",
        "w1made", "1 singleton, made key"),
    Row("w1floor", "1", "1 floor: a no-op C method, METH_VARARGS + METH_KEYWORDS", "w1",
        "1 floor, tuple convention"),
    Row("w1floorfast", "1", "1 floor: a no-op C method, METH_FASTCALL + METH_KEYWORDS", "w1",
        "1 floor, vectorcall convention"),
    Row("w1kwfloor", "1", "1 floor, key=k: the no-op, METH_VARARGS + METH_KEYWORDS", "w1",
        "1 floor, key=k, tuple conv."),
    Row("w1kwfloorfast", "1", "1 floor, key=k: the no-op, METH_FASTCALL + METH_KEYWORDS", "w1",
        "1 floor, key=k, vectorcall conv."),
    Row("w2", "2", "2 transient, no deps", "w2", None),
    Row("w2floor", "2", "2 floor: the class call made by a C method, METH_VARARGS + METH_KEYWORDS", "w2",
        "2 floor, tuple convention"),
    Row("w2floorfast", "2", "2 floor: the class call made by a C method, METH_FASTCALL + METH_KEYWORDS", "w2",
        "2 floor, vectorcall convention"),
    Row("w3", "3", "3 transient + 3 transient deps", "w3", None),
    Row("w3floor", "3", "3 floor: the same four calls made by a C method, METH_VARARGS + METH_KEYWORDS",
        "w3", "3 floor, tuple convention"),
    Row("w3floorfast", "3", "3 floor: the same four calls made by a C method, METH_FASTCALL + METH_KEYWORDS",
        "w3", "3 floor, vectorcall convention"),
    Row("w4", "4", "4 graph of 20, resolve root", "w4", None),
    Row("w4floor", "4", "4 floor: the same class calls made by a C method, METH_VARARGS + METH_KEYWORDS",
        "w4", "4 floor, tuple convention"),
    Row("w4floorfast", "4", "4 floor: the same class calls made by a C method, METH_FASTCALL + METH_KEYWORDS",
        "w4", "4 floor, vectorcall convention"),
    Row("w4plan", "4", "4 graph of 20, resolve_many_plan([root])", "w4", None),
    Row("w5one", "5", "5 batch of 100, one by one", "w5one", None),
    Row("w5many", "5", "5 batch of 100, resolve_many", "w5one", None),
    Row("w5plan", "5", "5 batch of 100, resolve_many_plan", "w5one", None),
    Row("w5made", "5", "5 resolve_many of 10 keys made at run time, the making subtracted", "w5made",
        "5 resolve_many, 10 made keys"),
    Row("w7", "7", "7 depth-%d graph of %d Python classes and %d shared singletons, resolve root"
        % (GRAPH8.depth(), GRAPH8.class_calls(), len(GRAPH8.singletons)), "w7", "7 depth-8 graph, resolve root"),
    Row("w7plan", "7", "7 depth-%d graph, resolve_many_plan([root])" % GRAPH8.depth(), "w7",
        "7 depth-8 graph, plan"),
    Row("w7floor", "7", "7 floor: the same class calls made by a C method, METH_VARARGS + METH_KEYWORDS",
        "w7", "7 floor, tuple convention"),
    Row("w7floorfast", "7", "7 floor: the same class calls made by a C method, METH_FASTCALL + METH_KEYWORDS",
        "w7", "7 floor, vectorcall convention"),
    Row("w8", "8", "8 register %d providers (each naming the next key)" % REGISTER_N, "w8",
        "8 register %d" % REGISTER_N),
    Row("w8floor", "8", "8 floor: a C method of five parameters storing the pair in a dict, METH_VARARGS + "
        "METH_KEYWORDS", "w8", "8 floor, tuple convention"),
    Row("w8floorfast", "8", "8 floor: a C method of five parameters storing the pair in a dict, METH_FASTCALL + "
        "METH_KEYWORDS", "w8", "8 floor, vectorcall convention"),
    Row("w9", "9", "9 graph of %d Python classes, %d levels of three dependencies, resolve root"
        % (GRAPH40.class_calls(), GRAPH40.depth()), "w9", "9 graph of 40, resolve root"),
    Row("w9plan", "9", "9 graph of %d, resolve_many_plan([root])" % GRAPH40.class_calls(), "w9",
        "9 graph of 40, plan"),
    Row("w9floor", "9", "9 floor: the same class calls made by a C method, METH_VARARGS + METH_KEYWORDS",
        "w9", "9 floor, tuple convention"),
    Row("w9floorfast", "9", "9 floor: the same class calls made by a C method, METH_FASTCALL + METH_KEYWORDS",
        "w9", "9 floor, vectorcall convention"),
]
ROW_BY_ID = {r.id: r for r in ROWS}

# ---------------------------------------------------------------------------
# The classes.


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
    for g in GRAPHS:
        # dependencies first, so every annotation names a class that exists
        for i in g.order():
            name, deps = g.class_name(i), g.deps[i]
            if not deps:
                src.append("class %s:\n    pass\n" % name)
                continue
            params = ", ".join("p%d: %s" % (n, g.class_name(d)) for n, d in enumerate(deps))
            names = ", ".join("p%d" % n for n in range(len(deps)))
            src.append(
                "class %s:\n    @_inject\n    def __init__(self, %s):\n        self.deps = (%s,)\n"
                % (name, params, names)
            )
    for i in range(BATCH):
        src.append("class K%d:\n    pass\n" % i)
    exec(compile("\n".join(src), "<bench-domain>", "exec"), ns)
    d = Domain()
    for name in ("Config", "Plain", "A", "B", "C", "Svc"):
        setattr(d, name, ns[name])
    d.classes = {g: {i: ns[g.class_name(i)] for i in g.nodes()} for g in GRAPHS}
    d.graph = [d.classes[GRAPH20][i] for i in range(20)]
    d.batch = [ns["K%d" % i] for i in range(BATCH)]
    return d


def register_pairs(n, prefix="r"):
    """(key, dep_keys) pairs of a chain: each key names the next key as its dependency."""
    keys = ["%s%d" % (prefix, i) for i in range(n)]
    return [(keys[i], [keys[i + 1]] if i + 1 < n else []) for i in range(n)]


# ---------------------------------------------------------------------------
# Sanity: every case must do what its row says before it is timed.


def names_of(seq):
    return [type(x).__name__ for x in seq]


def check_graph(g, first, second):
    """Two resolves of the root: every node of the right class, with the right
    dependencies; a singleton one shared object, within a resolve and across resolves;
    a transient made anew."""
    shared = {}

    def walk(i, a, b):
        assert type(a).__name__ == g.class_name(i), (g.class_name(i), a)
        deps = g.deps[i]
        if i in g.singletons:
            assert a is b, "singleton %s made twice" % g.class_name(i)
            if shared.setdefault(i, a) is not a:
                raise AssertionError("singleton %s not shared" % g.class_name(i))
        else:
            assert a is not b, "transient %s shared" % g.class_name(i)
        got_a, got_b = getattr(a, "deps", ()), getattr(b, "deps", ())
        assert names_of(got_a) == [g.class_name(d) for d in deps], (g.class_name(i), got_a)
        for d, x, y in zip(deps, got_a, got_b):
            walk(d, x, y)

    walk(g.root, first, second)


def check_row(row, first, second):
    """Raises AssertionError when two results of one row's operation are not what the row
    says (a singleton made twice, a transient shared, a dependency missing)."""
    if row in ("w1made", "w5made"):
        from .made_keys import check

        check(row, first, second)
    elif row in ("w1", "w1kw"):
        assert type(first).__name__ == "Config", first
        assert first is second, "singleton made twice"
    elif row.startswith("w2"):
        assert type(first).__name__ == "Plain", first
        assert first is not second, "transient returned twice"
    elif row.startswith("w3"):
        assert type(first).__name__ == "Svc", first
        assert names_of(first.deps) == ["A", "B", "C"], first.deps
        assert first is not second and first.deps[0] is not second.deps[0], "transient shared"
    elif row.startswith("w4"):
        check_graph(GRAPH20, first, second)
    elif row.startswith("w7"):
        check_graph(GRAPH8, first, second)
    elif row.startswith("w9"):
        check_graph(GRAPH40, first, second)
    elif row.startswith("w1") and "floor" in row:
        assert first == "config" and first is second, first
    elif row.startswith("w5"):
        assert names_of(first) == ["K%d" % i for i in range(BATCH)], names_of(first)[:3]
        assert first[0] is not second[0], "transient shared"
    elif row.startswith("w8"):
        # the callables stored for the keys, in key order
        assert len(first) == REGISTER_N and all(f is tuple for f in first), first[:3]
    else:
        raise AssertionError(row)
