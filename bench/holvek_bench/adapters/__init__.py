"""One module per library: how that library does each row of the benchmark.

Every module of this package whose name does not start with an underscore is an adapter;
adding a peer library means adding one file here. An adapter defines:

- `NAME`: its column in the tables (a peer's distribution name);
- `ORDER`: its column position (the limit first, then the module, then the peers);
- `IMPORT`: the module the library is imported as (None for the hand-written limit);
- `DIST`: the distribution whose version the report names (None for the limit);
- `PEER`: True for a peer library, which the run skips (and names) when it is missing;
- `cases(mod)`: {row id: cases.Case} for the rows of workloads.ROWS it takes part in,
  given the imported library. It builds its own domain (workloads.make_domain), registers
  the classes the library's own way, and binds methods beforehand.

And, to take part in workload 6 (scale), which runs in a subprocess per measurement:

- `SCALE`: the kinds it runs: "register", "chain", "chain_plan", "graph_plan";
- `scale_case(mod, kind, keys)`: a Case. For "register", `expr` is the statement that
  registers one pair `k, dk` (a key and the list of the next key), run by the harness for
  every pair; for the other kinds, `expr` resolves the whole structure built over `keys`
  (see scale.py) once.
"""

import importlib
import pkgutil


def load_all():
    """Every adapter module, in column order."""
    mods = []
    for info in pkgutil.iter_modules(__path__):
        if not info.name.startswith("_"):
            mods.append(importlib.import_module("%s.%s" % (__name__, info.name)))
    return sorted(mods, key=lambda m: (m.ORDER, m.NAME))


ALL = load_all()
BY_NAME = {a.NAME: a for a in ALL}
PEERS = [a.NAME for a in ALL if a.PEER]
PEER_MODULES = {a.NAME: a.IMPORT for a in ALL if a.PEER}


def import_library(adapter):
    """(the imported library, None), or (None, why it was skipped) for a peer that is not
    installed or does not import on this interpreter."""
    if adapter.IMPORT is None:
        return None, None
    try:
        return importlib.import_module(adapter.IMPORT), None
    except ImportError as exc:
        if not adapter.PEER:
            raise
        if getattr(exc, "name", None) == adapter.IMPORT:
            return None, "%s (not installed)" % adapter.NAME
        return None, "%s (does not import: %s)" % (adapter.NAME, (str(exc).splitlines() or [""])[0][:80])
    except Exception as exc:
        if not adapter.PEER:
            raise
        return None, "%s (does not import: %s: %s)" % (adapter.NAME, type(exc).__name__, str(exc)[:80])
