"""_holvek_core, the module under test: string keys, `dep_keys` wiring, methods bound
beforehand. Its column also holds the floor rows (floor.c), which show what the calling
convention of a C method costs with no work inside."""

import sys

from .. import floor, made_keys
from ..cases import case
from ..workloads import BATCH, GRAPH8, GRAPH20, GRAPH40, OURS, REGISTER_N, make_domain, register_pairs

NAME = OURS
ORDER = 1
IMPORT = "_holvek_core"
DIST = "holvek-core"
PEER = False


def cases(mod):
    d = make_domain()
    c = mod.Container()
    c.register_provider("config", d.Config, True, False, [])
    c.register_provider("plain", d.Plain, False, False, [])
    c.register_provider("a", d.A, False, False, [])
    c.register_provider("b", d.B, False, False, [])
    c.register_provider("c", d.C, False, False, [])
    c.register_provider("svc", d.Svc, False, False, ["a", "b", "c"])
    for g in (GRAPH20, GRAPH8, GRAPH40):
        for i in g.nodes():
            c.register_provider(g.key(i), d.classes[g][i], i in g.singletons, False,
                                [g.key(x) for x in g.deps[i]])
    keys = ["k%d" % i for i in range(BATCH)]
    for k, cls in zip(keys, d.batch):
        c.register_provider(k, cls, False, False, [])
    ns = {
        "resolve": c.resolve,
        "resolve_many": c.resolve_many,
        "plan": c.resolve_many_plan,
        "keys": keys,
        "root": [GRAPH20.key(GRAPH20.root)],
        "root8": [GRAPH8.key(GRAPH8.root)],
        "root40": [GRAPH40.key(GRAPH40.root)],
        "Container": mod.Container,
        "pairs": register_pairs(REGISTER_N),
        "_keep": c,
    }
    out = {
        "w1": case('resolve("config")', ns),
        "w1kw": case('resolve(key="config")', ns),
        "w2": case('resolve("plain")', ns),
        "w3": case('resolve("svc")', ns),
        "w4": case('resolve("%s")' % GRAPH20.key(GRAPH20.root), ns),
        "w4plan": case("plan(root)", ns, probe="plan(root)[0]"),
        "w5one": case("[resolve(k) for k in keys]", ns),
        "w5many": case("resolve_many(keys)", ns),
        "w5plan": case("plan(keys)", ns),
        "w7": case('resolve("%s")' % GRAPH8.key(GRAPH8.root), ns),
        "w7plan": case("plan(root8)", ns, probe="plan(root8)[0]"),
        "w9": case('resolve("%s")' % GRAPH40.key(GRAPH40.root), ns),
        "w9plan": case("plan(root40)", ns, probe="plan(root40)[0]"),
        "w8": case("for k, dk in pairs:\n    reg(k, tuple, False, False, dk)", ns,
                   pre="reg = Container().register_provider",
                   probe="[reg.__self__.get_provider_info(k)[0] for k, dk in pairs]"),
    }
    out.update(made_keys.ours_cases(c, d.Config, d.batch))
    fl, _why = floor.load()
    if fl is not None:
        fl.set_classes(d.Svc, d.A, d.B, d.C)
        ns.update(same=fl.same, make3=fl.make3)
        out.update(w1floor=case('same("config")', ns), w1kwfloor=case('same(key="config")', ns),
                   w3floor=case('make3("svc")', ns))
        for slot, g in enumerate((GRAPH20, GRAPH8, GRAPH40)):
            fl.set_graph(slot, sys.intern(g.key(g.root)), graph_program(g, d.classes[g]))
        fl.set_graph(3, sys.intern("plain"), [(d.Plain, ())])
        ns.update(graph=fl.graph, new_table=fl.new_table, store5=fl.store5)
        w8floor = "for k, dk in pairs:\n    %s(k, tuple, False, False, dk)"
        out.update(w2floor=case('graph("plain")', ns),
                   w4floor=case('graph("%s")' % GRAPH20.key(GRAPH20.root), ns),
                   w7floor=case('graph("%s")' % GRAPH8.key(GRAPH8.root), ns),
                   w9floor=case('graph("%s")' % GRAPH40.key(GRAPH40.root), ns),
                   w8floor=case(w8floor % "store5", ns, pre="tab = new_table()",
                                probe="[tab[k] for k, dk in pairs]"))
        if hasattr(fl, "same_fast"):
            ns.update(same_fast=fl.same_fast, make3_fast=fl.make3_fast, graph_fast=fl.graph_fast,
                      store5_fast=fl.store5_fast)
            out.update(w1floorfast=case('same_fast("config")', ns),
                       w1kwfloorfast=case('same_fast(key="config")', ns),
                       w2floorfast=case('graph_fast("plain")', ns),
                       w3floorfast=case('make3_fast("svc")', ns),
                       w4floorfast=case('graph_fast("%s")' % GRAPH20.key(GRAPH20.root), ns),
                       w7floorfast=case('graph_fast("%s")' % GRAPH8.key(GRAPH8.root), ns),
                       w9floorfast=case('graph_fast("%s")' % GRAPH40.key(GRAPH40.root), ns),
                       w8floorfast=case(w8floor % "store5_fast", ns, pre="tab = new_table()",
                                        probe="[tab[k] for k, dk in pairs]"))
    return out


def graph_program(g, classes):
    """The class calls that build g's root, for the floor's graph(): (class, arguments) in
    the order they are made, each argument the index of an earlier step or, for a
    singleton, a one-element list holding the shared instance (made here once, as the
    container makes it once)."""
    shared = {}
    for i in g.order():
        if i in g.singletons:
            shared[i] = classes[i](*[shared[x] for x in g.deps[i]])
    steps = []

    def build(i):
        if i in g.singletons:
            return [shared[i]]
        args = tuple(build(x) for x in g.deps[i])
        steps.append((classes[i], args))
        return len(steps) - 1

    build(g.root)
    return steps


SCALE = ("register", "chain", "chain_plan", "graph_plan")


def scale_case(mod, kind, keys):
    n = len(keys)
    c = mod.Container()
    if kind == "register":
        return case("reg(k, tuple, False, False, dk)", {"reg": c.register_provider, "_keep": c})
    if kind in ("chain", "chain_plan"):
        for i in range(n):
            c.register_provider(keys[i], tuple, False, False, [keys[i + 1]] if i + 1 < n else [])
        if kind == "chain":
            return case("resolve(head)", {"resolve": c.resolve, "head": keys[0], "_keep": c})
        return case("plan(req)", {"plan": c.resolve_many_plan, "req": [keys[0]], "_keep": c})
    if kind == "graph_plan":
        c.register_provider(keys[0], tuple, False, False, [])
        if n > 1:
            c.register_provider(keys[1], tuple, False, False, [keys[0]])
        for i in range(2, n):
            c.register_provider(keys[i], max, False, False, [keys[i - 1], keys[i // 2]])
        return case("plan(req)", {"plan": c.resolve_many_plan, "req": [keys[n - 1]], "_keep": c})
    raise ValueError(kind)
