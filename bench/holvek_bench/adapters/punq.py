"""punq: `register(cls)` for a transient, `scope=Scope.singleton` for a singleton, wiring
from the annotations, `container.resolve` to resolve."""

from ..cases import typed_cases
from ..workloads import GRAPH8, GRAPH20, make_domain

NAME = "punq"
ORDER = 20
IMPORT = "punq"
DIST = "punq"
PEER = True


def cases(mod):
    d = make_domain()
    c = mod.Container()
    c.register(d.Config, scope=mod.Scope.singleton)
    for cls in (d.Plain, d.A, d.B, d.C, d.Svc):
        c.register(cls)
    for g in (GRAPH20, GRAPH8):
        for i in g.nodes():
            if i in g.singletons:
                c.register(d.classes[g][i], scope=mod.Scope.singleton)
            else:
                c.register(d.classes[g][i])
    for cls in d.batch:
        c.register(cls)
    return typed_cases(c.resolve, d)
