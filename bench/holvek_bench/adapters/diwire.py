"""diwire: `add(T, lifetime=...)`, `Lifetime.SCOPED` in the root scope for a singleton
(made once and kept by the container), `Lifetime.TRANSIENT` for a transient, wiring from
the annotations, `compile()` once everything is registered, and the `resolve(T)` of the
resolver it returns (its generated code). No release for Python 3.9."""

from ..cases import typed_cases
from ..workloads import GRAPH40, GRAPHS, make_domain

NAME = "diwire"
ORDER = 65
IMPORT = "diwire"
DIST = "diwire"
PEER = True


def cases(mod):
    d = make_domain()
    transient, singleton = mod.Lifetime.TRANSIENT, mod.Lifetime.SCOPED
    c = mod.Container(missing_policy=mod.MissingPolicy.ERROR,
                      dependency_registration_policy=mod.DependencyRegistrationPolicy.IGNORE)
    c.add(d.Config, lifetime=singleton)
    for cls in (d.Plain, d.A, d.B, d.C, d.Svc):
        c.add(cls, lifetime=transient)
    for g in GRAPHS:
        for i in g.nodes():
            c.add(d.classes[g][i], lifetime=singleton if i in g.singletons else transient)
    for cls in d.batch:
        c.add(cls, lifetime=transient)
    out = typed_cases(c.compile().resolve, d)
    out["w1"].ns["_keep"] = c
    out["w9"] = out["w7"]._replace(expr="get(Root40)", probe="get(Root40)")
    return out
