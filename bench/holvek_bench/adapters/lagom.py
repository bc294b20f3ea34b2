"""lagom: `container[T] = Singleton(T)` for a singleton; transients are not registered,
lagom wires them from the annotations; `container[T]` to resolve."""

from ..cases import case, type_names
from ..workloads import GRAPH8, GRAPH20, make_domain

NAME = "lagom"
ORDER = 40
IMPORT = "lagom"
DIST = "lagom"
PEER = True


def cases(mod):
    d = make_domain()
    c = mod.Container()
    c[d.Config] = mod.Singleton(d.Config)
    for g in (GRAPH20, GRAPH8):
        for i in g.nodes():
            if i in g.singletons:
                c[d.classes[g][i]] = mod.Singleton(d.classes[g][i])
    ns = {"c": c}
    ns.update(type_names(d))
    return {
        "w1": case("c[Config]", ns),
        "w2": case("c[Plain]", ns),
        "w3": case("c[Svc]", ns),
        "w4": case("c[Root]", ns),
        "w5one": case("[c[T] for T in batch]", ns),
        "w7": case("c[Root8]", ns),
    }
