"""svcs: `register_value` for a singleton, `register_factory` for a transient, wiring by
`svcs.autowire`, `Container.get` to resolve. A container lives as long as a request and
caches what it made for it, so a transient is made in a fresh container; singletons are
values of the registry, fetched through one long-lived container. `Container.get(*types)`
is its own batch form."""

from ..cases import case, type_names
from ..workloads import GRAPH8, GRAPH20, make_domain

NAME = "svcs"
ORDER = 70
IMPORT = "svcs"
DIST = "svcs"
PEER = True


def cases(mod):
    d = make_domain()
    reg = mod.Registry()
    reg.register_value(d.Config, d.Config())
    for cls in (d.Plain, d.A, d.B, d.C):
        reg.register_factory(cls, cls)
    autowire = getattr(mod, "autowire", None)

    def wired(cls, deps):
        if autowire is not None:
            return autowire(cls)

        # releases before autowire: a factory that takes the container
        def factory(svcs_container):
            return cls(*svcs_container.get(*deps))

        return factory

    reg.register_factory(d.Svc, wired(d.Svc, (d.A, d.B, d.C)))
    for g in (GRAPH20, GRAPH8):
        classes, values = d.classes[g], {}
        for i in g.order():
            if i in g.singletons:
                # a value is made by hand, from the values it needs
                values[i] = classes[i](*[values[x] for x in g.deps[i]])
                reg.register_value(classes[i], values[i])
            else:
                reg.register_factory(classes[i], wired(classes[i], [classes[x] for x in g.deps[i]]))
    for cls in d.batch:
        reg.register_factory(cls, cls)
    app = mod.Container(reg)
    ns = {"get": app.get, "Container": mod.Container, "reg": reg}
    ns.update(type_names(d))
    return {
        "w1": case("get(Config)", ns),
        "w2": case("Container(reg).get(Plain)", ns),
        "w3": case("Container(reg).get(Svc)", ns),
        "w4": case("Container(reg).get(Root)", ns),
        "w5one": case("[get1(T) for T in batch]", ns, pre="get1 = Container(reg).get"),
        "w5many": case("Container(reg).get(*batch)", ns),
        "w7": case("Container(reg).get(Root8)", ns),
    }
