"""dependency-injector: `providers.Singleton` and `providers.Factory` wired through
provider arguments in a `DynamicContainer`; a provider is resolved by calling it. Its
providers can be named by strings, so it also takes part at scale."""

from ..cases import case
from ..workloads import GRAPH8, GRAPH20, make_domain

NAME = "dependency-injector"
ORDER = 10
IMPORT = "dependency_injector"
DIST = "dependency-injector"
PEER = True


def cases(mod):
    from dependency_injector import containers, providers

    d = make_domain()
    box = containers.DynamicContainer()
    box.config = providers.Singleton(d.Config)
    box.plain = providers.Factory(d.Plain)
    box.a = providers.Factory(d.A)
    box.b = providers.Factory(d.B)
    box.c = providers.Factory(d.C)
    box.svc = providers.Factory(d.Svc, a=box.a, b=box.b, c=box.c)
    roots = {}
    for g in (GRAPH20, GRAPH8):
        made = {}
        for i in g.order():
            kind = providers.Singleton if i in g.singletons else providers.Factory
            made[i] = kind(d.classes[g][i], *[made[x] for x in g.deps[i]])
            setattr(box, g.key(i), made[i])
        roots[g] = made[g.root]
    batch = []
    for i, cls in enumerate(d.batch):
        p = providers.Factory(cls)
        setattr(box, "k%d" % i, p)
        batch.append(p)
    ns = {"config": box.config, "plain": box.plain, "svc": box.svc, "root": roots[GRAPH20],
          "root8": roots[GRAPH8], "batch": batch}
    return {
        "w1": case("config()", ns),
        "w2": case("plain()", ns),
        "w3": case("svc()", ns),
        "w4": case("root()", ns),
        "w5one": case("[p() for p in batch]", ns),
        "w7": case("root8()", ns),
    }


SCALE = ("register", "chain")


def scale_case(mod, kind, keys):
    from dependency_injector import containers, providers

    box = containers.DynamicContainer()
    if kind == "register":
        return case("setattr(box, k, factory(tuple))", {"box": box, "factory": providers.Factory})
    if kind == "chain":
        n = len(keys)
        prev = providers.Factory(tuple)
        setattr(box, keys[n - 1], prev)
        for i in range(n - 2, -1, -1):
            prev = providers.Factory(tuple, prev)
            setattr(box, keys[i], prev)
        return case("head()", {"head": prev, "_keep": box})
    raise ValueError(kind)
