"""rodi: `add_singleton` and `add_transient`, wiring from the annotations,
`build_provider().get` to resolve."""

from ..cases import typed_cases
from ..workloads import GRAPH8, GRAPH20, make_domain

NAME = "rodi"
ORDER = 50
IMPORT = "rodi"
DIST = "rodi"
PEER = True


def cases(mod):
    d = make_domain()
    c = mod.Container()
    c.add_singleton(d.Config)
    for cls in (d.Plain, d.A, d.B, d.C, d.Svc):
        c.add_transient(cls)
    for g in (GRAPH20, GRAPH8):
        for i in g.nodes():
            if i in g.singletons:
                c.add_singleton(d.classes[g][i])
            else:
                c.add_transient(d.classes[g][i])
    for cls in d.batch:
        c.add_transient(cls)
    services = c.build_provider()
    return typed_cases(services.get, d)
