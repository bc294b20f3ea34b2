"""A provider that resolves its own key by mistake recurses until the interpreter's
recursion limit: the caller gets RecursionError, and the process and the container
survive. Run in a child interpreter, where the first exception the module takes over
comes at the limit."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import functools
    import sys
    import _holvek_core

    box = [_holvek_core.Container()]
    how = sys.argv[1]
    if how == "resolve":
        again = lambda: box[0].resolve("self")
    elif how == "resolve_many":
        again = lambda: box[0].resolve_many(["self"])
    elif how == "resolve_many_plan":
        again = lambda: box[0].resolve_many_plan(["self"])
    elif how == "through a dependency":
        again = lambda: box[0].resolve("top")
    elif how == "resolve, no Python frame between":
        # A callable written in C: each nested call adds only native frames, so the
        # limit that ends the recursion is the interpreter's native one.
        again = functools.partial(box[0].resolve, "self")
    elif how == "resolve_many_plan, no Python frame between":
        again = functools.partial(box[0].resolve_many_plan, ["self"])
    box[0].register_provider("self", again, False, False, [])
    box[0].register_provider("top", lambda s: s, False, False, ["self"])
    try:
        box[0].resolve("top" if how == "through a dependency" else "self")
    except RecursionError as exc:
        print("RecursionError")
    box[0].register_provider("self", int, False, False, [])  # drops a callable holding the container
    box[0].register_provider("ok", lambda: 42, False, False, [])
    print(box[0].resolve("ok"))
    """
)


@pytest.mark.parametrize("how", ["resolve", "resolve_many", "resolve_many_plan", "through a dependency",
                                 "resolve, no Python frame between",
                                 "resolve_many_plan, no Python frame between"])
def test_runaway_self_resolution_ends_in_recursion_error(how):
    proc = subprocess.run([sys.executable, "-c", CHILD, how], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["RecursionError", "42"]
    assert "internal failure" not in proc.stderr
