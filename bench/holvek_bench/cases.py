"""What an adapter returns for a row: the operation as source text and the names it uses.

A case is timed as the body of a generated loop (timing.make_loop), with every name of
`ns` in a local variable:

- `pre`: statements run before the operation in every repetition of the body ("" for none);
- `expr`: the operation, an expression or statements (several lines are allowed);
- `probe`: the expression whose value the check of the row looks at (workloads.check_row);
  it defaults to `expr`, and is evaluated after `pre` and, when `expr` is statements, after
  them too.
"""

import collections

from .workloads import GRAPH8, GRAPH20, GRAPH40

Case = collections.namedtuple("Case", "pre expr ns probe")


def case(expr, ns, pre="", probe=None):
    return Case(pre, expr, ns, probe or expr)


def is_expression(src):
    try:
        compile(src, "<bench-case>", "eval")
    except SyntaxError:
        return False
    return True


def probe(c):
    """The value of a case's probe, computed the way the timed loop would run it."""
    scope = dict(c.ns)
    if c.pre:
        exec(c.pre, scope)
    if not is_expression(c.expr):
        exec(c.expr, scope)
    return eval(c.probe, scope)


def type_names(d):
    """The names the typed peers' expressions use for the classes of a domain."""
    return {
        "Config": d.Config,
        "Plain": d.Plain,
        "Svc": d.Svc,
        "Root": d.classes[GRAPH20][GRAPH20.root],
        "Root8": d.classes[GRAPH8][GRAPH8.root],
        "Root40": d.classes[GRAPH40][GRAPH40.root],
        "batch": list(d.batch),
    }


def typed_cases(get, d):
    """The rows of a library that resolves by type through one bound `get(T)`."""
    ns = {"get": get}
    ns.update(type_names(d))
    return {
        "w1": case("get(Config)", ns),
        "w2": case("get(Plain)", ns),
        "w3": case("get(Svc)", ns),
        "w4": case("get(Root)", ns),
        "w5one": case("[get(T) for T in batch]", ns),
        "w7": case("get(Root8)", ns),
    }
