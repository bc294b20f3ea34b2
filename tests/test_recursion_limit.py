"""A provider that resolves its own key by mistake recurses until the interpreter's
recursion limit: the caller gets RecursionError, and the process and the container
survive. So it does with the limit raised far above what the native stack holds, on
the main thread and on threads with small stacks: a provider call is refused with
RecursionError while the thread's native stack is nearly full. Run in a child
interpreter, where the first exception the module takes over comes at the limit."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import functools
    import sys
    import threading
    import _holvek_core

    box = [_holvek_core.Container()]
    how, limit, stack = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if limit:
        sys.setrecursionlimit(limit)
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
    elif how == "in an override layer":
        again = lambda: box[0].resolve("self")
    elif how == "registering first":
        def again():
            box[0].register_provider("other", object, False, False, [])
            return box[0].resolve("self")
    elif how == "a greenlet per level":
        import greenlet
        again = lambda: greenlet.greenlet(lambda: box[0].resolve("self")).switch()
    box[0].register_provider("self", again, False, False, [])
    box[0].register_provider("top", lambda s: s, False, False, ["self"])
    if how == "in an override layer":
        box[0].begin_override_layer()
        box[0].set_override("self", again, False, False, [])

    def run():
        try:
            box[0].resolve("top" if how == "through a dependency" else "self")
        except RecursionError as exc:
            print("RecursionError")

    if stack:
        threading.stack_size(stack)
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()
    else:
        run()
    if how == "in an override layer":
        box[0].end_override_layer()
    box[0].register_provider("self", int, False, False, [])  # drops a callable holding the container
    box[0].register_provider("ok", lambda: 42, False, False, [])
    print(box[0].resolve("ok"))
    """
)


HOWS = ["resolve", "resolve_many", "resolve_many_plan", "through a dependency",
        "resolve, no Python frame between", "resolve_many_plan, no Python frame between",
        "in an override layer", "registering first", "a greenlet per level"]


# The recursion limit (0: the interpreter's own) and the stack of the thread that
# resolves (0: the main thread). Raised to 100000, the limit is far beyond what the
# native stack holds on every version before 3.14, whose interpreter checks the stack
# itself.
@pytest.mark.parametrize("limit, stack", [(0, 0), (100_000, 0), (100_000, 256 * 1024)],
                         ids=["default limit", "limit 100000", "limit 100000, thread with a 256 KiB stack"])
@pytest.mark.parametrize("how", HOWS)
def test_runaway_self_resolution_ends_in_recursion_error(how, limit, stack):
    if how == "a greenlet per level":
        pytest.importorskip("greenlet")
        if stack:
            # Greenlets that start one another on a small thread stack, with the limit
            # raised, crash the process without any container involved (greenlet 3.5 on
            # 3.12 to 3.14): nothing here to check.
            pytest.skip("nested greenlets overflow a small thread stack by themselves")
    proc = subprocess.run([sys.executable, "-c", CHILD, how, str(limit), str(stack)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert proc.stdout.split() == ["RecursionError", "42"]
    assert "internal failure" not in proc.stderr
