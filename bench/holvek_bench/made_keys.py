"""The rows of keys made at run time: a key that a package derives per call, such as
`f"{cls.__module__}.{cls.__qualname__}"`, is a new str object each time, which no memo of
key objects can know. Workload 1 with such a key (`resolve(prefix + name)`, 20 bytes)
against a dict lookup of the same made key, and `resolve_many` of ten made keys against
ten dict lookups. Making the keys costs the same in both, and more than the lookups
themselves: it is timed alone in the same rounds (the making cells) and subtracted from
both, so that the ratio compares the lookups.
"""

from .cases import case
from .timing import make_loop

PREFIX, NAME = "myapp.service.", "Config"  # 20 bytes together
MANY = 10
MANY_NAMES = ["K%d" % i for i in range(MANY)]

# (row, the making of its keys, the expression of the module, of the limit)
_MAKE_MANY = "[%s]" % ", ".join("p + s%d" % i for i in range(MANY))
EXPRESSIONS = {
    "w1made": ("a + b", "resolve(a + b)", "getitem(a + b)"),
    "w5made": (_MAKE_MANY, "resolve_many(%s)" % _MAKE_MANY,
               "[%s]" % ", ".join("getitem(p + s%d)" % i for i in range(MANY))),
}
MAKING = "making"  # the pseudo-library of the making cells


def _names(resolve, resolve_many, getitem):
    ns = {"a": PREFIX, "b": NAME, "p": PREFIX}
    ns.update(("s%d" % i, n) for i, n in enumerate(MANY_NAMES))
    ns.update(resolve=resolve, resolve_many=resolve_many, getitem=getitem)
    return ns


def ours_cases(c, config_cls, batch_classes):
    """The rows of the module: `c` a Container, given the singletons here."""
    c.register_provider(PREFIX + NAME, config_cls, True, False, [])
    for name, cls in zip(MANY_NAMES, batch_classes):
        c.register_provider(PREFIX + name, cls, True, False, [])
    ns = _names(c.resolve, c.resolve_many, None)
    ns["_keep"] = c
    return {row: case(exprs[1], ns) for row, exprs in EXPRESSIONS.items()}


def limit_cases(config, batch):
    """The rows of the limit: a dict holding `config` and the instances of `batch`."""
    d = {PREFIX + NAME: config}
    d.update((PREFIX + name, obj) for name, obj in zip(MANY_NAMES, batch))
    ns = _names(None, None, d.__getitem__)
    return {row: case(exprs[2], ns) for row, exprs in EXPRESSIONS.items()}


def making_cells(run_rows):
    """{(row, MAKING): (loop, ns)}: the making of each made-key row's keys alone."""
    ns = _names(None, None, None)
    return {(row.id, MAKING): (make_loop("", EXPRESSIONS[row.id][0], ns), ns)
            for row in run_rows if row.id in EXPRESSIONS}


def subtract_making(timed, notes, unroll):
    """Takes the making cells out of `timed` ({(row, lib): ns per loop iteration}) and
    subtracts each from the cells of its row; says what was subtracted in `notes`."""
    for (row, lib) in [k for k in timed if k[1] == MAKING]:
        making = timed.pop((row, lib))
        for key in timed:
            if key[0] == row:
                timed[key] = max(timed[key] - making, 0.0)
        notes.append("%s: making the keys (`%s`) took %.1f ns, subtracted from each library's time"
                     % (row, EXPRESSIONS[row][0], making / unroll))


def check(row, first, second):
    if row == "w1made":
        assert type(first).__name__ == "Config", first
        assert first is second, "singleton made twice"
    else:
        assert len(first) == MANY and [type(x).__name__ for x in first] == ["K%d" % i for i in range(MANY)], first
        assert all(x is y for x, y in zip(first, second)), "singleton made twice"
