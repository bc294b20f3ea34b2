"""The hand-written limit: the same work as each row, done with plain Python calls."""

from .. import made_keys
from ..cases import case
from ..workloads import BATCH, GRAPH8, GRAPH20, GRAPH40, LIMIT, REGISTER_N, make_domain, register_pairs

NAME = LIMIT
ORDER = 0
IMPORT = None
DIST = None
PEER = False


def cases(_mod):
    d = make_domain()
    cfg = d.Config()
    ns = {"K%d" % i: d.batch[i] for i in range(BATCH)}
    ns.update(getitem={"config": cfg}.__getitem__, Plain=d.Plain, A=d.A, B=d.B, C=d.C, Svc=d.Svc)
    graph_exprs = {}
    for g in (GRAPH20, GRAPH8, GRAPH40):
        classes = d.classes[g]
        shared = {}
        for i in g.order():  # the singletons, made once, dependencies first
            if i in g.singletons:
                shared[i] = classes[i](*[shared[x] for x in g.deps[i]])
        ns.update({"s%s" % g.key(i): obj for i, obj in shared.items()})
        ns.update({g.class_name(i): classes[i] for i in g.nodes()})
        graph_exprs[g] = g.expr(lambda i, g=g: "s%s" % g.key(i), g.class_name)
    batch = "[%s]" % ", ".join("K%d()" % i for i in range(BATCH))
    ns["pairs"] = register_pairs(REGISTER_N)
    made = made_keys.limit_cases(d.Config(), [cls() for cls in d.batch[:made_keys.MANY]])
    return {
        **made,
        "w1": case('getitem("config")', ns),
        "w2": case("Plain()", ns),
        "w3": case("Svc(A(), B(), C())", ns),
        "w4": case(graph_exprs[GRAPH20], ns),
        "w5one": case(batch, ns),
        "w7": case(graph_exprs[GRAPH8], ns),
        "w9": case(graph_exprs[GRAPH40], ns),
        # a dict store of the same pairs as the module's registration
        "w8": case("for k, dk in pairs:\n    table[k] = tuple", ns, pre="table = {}",
                   probe="[table[k] for k, dk in pairs]"),
    }


SCALE = ("register", "chain", "chain_plan", "graph_plan")


def scale_case(_mod, kind, keys):
    n = len(keys)
    if kind == "register":
        return case("table[k] = tuple", {"table": {}})
    if kind in ("chain", "chain_plan"):
        # x = tuple(x) down the chain
        return case("x = leaf()\nfor f in fs:\n    x = f(x)", {"fs": [tuple] * (n - 1), "leaf": tuple})
    if kind == "graph_plan":
        # key i is max(value i-1, value i//2); keys 0 and 1 are () and tuple(())
        steps = [(max, i - 1, i // 2) for i in range(2, n)]
        return case(
            "v = [()]\nif n > 1:\n    v.append(tuple(v[0]))\nappend = v.append\n"
            "for f, a, b in steps:\n    append(f(v[a], v[b]))",
            {"steps": steps, "n": n},
        )
    raise ValueError(kind)
