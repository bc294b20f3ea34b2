"""injector: `bind(cls)` for a transient, `scope=singleton` for a singleton, wiring by
`@inject` and the annotations, `Injector.get` to resolve."""

from ..cases import typed_cases
from ..workloads import GRAPH8, GRAPH20, make_domain

NAME = "injector"
ORDER = 30
IMPORT = "injector"
DIST = "injector"
PEER = True


def cases(mod):
    d = make_domain(inject=mod.inject)

    def configure(binder):
        binder.bind(d.Config, scope=mod.singleton)
        for cls in (d.Plain, d.A, d.B, d.C, d.Svc):
            binder.bind(cls)
        for g in (GRAPH20, GRAPH8):
            for i in g.nodes():
                if i in g.singletons:
                    binder.bind(d.classes[g][i], scope=mod.singleton)
                else:
                    binder.bind(d.classes[g][i])
        for cls in d.batch:
            binder.bind(cls)

    inj = mod.Injector([configure])
    return typed_cases(inj.get, d)
