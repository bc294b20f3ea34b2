"""dishka: `provide(T)` in `Scope.APP` (cached there: a singleton), `cache=False` for a
transient, wiring from the annotations, `container.get` to resolve. No release for
Python 3.9."""

from ..cases import typed_cases
from ..workloads import GRAPH8, GRAPH20, make_domain

NAME = "dishka"
ORDER = 60
IMPORT = "dishka"
DIST = "dishka"
PEER = True


def cases(mod):
    d = make_domain()
    p = mod.Provider(scope=mod.Scope.APP)
    p.provide(d.Config)  # cached in the app scope: a singleton
    for cls in (d.Plain, d.A, d.B, d.C, d.Svc):
        p.provide(cls, cache=False)
    for g in (GRAPH20, GRAPH8):
        for i in g.nodes():
            p.provide(d.classes[g][i], cache=i in g.singletons)
    for cls in d.batch:
        p.provide(cls, cache=False)
    container = mod.make_container(p)
    out = typed_cases(container.get, d)
    out["w5one"].ns["_keep"] = container
    return out
