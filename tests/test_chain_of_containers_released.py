"""A container may hold the last reference to another container (as a provider's
callable, a cached instance or an override), that one to the next, and so on. Dropping
the head of such a chain releases all of them without going as deep in the native
stack as the chain is long: a long chain on the main thread, or a shorter one on a
thread with a small stack, is freed whole, and the process goes on. Run in child
interpreters, since the failure is a crash."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import sys, threading
    import _holvek_core

    how, length, stack = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    freed = []

    class End:
        # Held by the last container of the chain: finalised once the whole chain is.
        def __del__(self):
            freed.append("end")

    class Resolving:
        # Its finaliser uses a container that outlives the chain: code of the module
        # that runs while the chain's later part waits for its release.
        def __del__(self):
            freed.append(survivor.resolve("answer"))

    survivor = _holvek_core.Container()
    survivor.register_provider("answer", lambda: 42, False, False, [])

    def hold(outer, inner):
        if how == "callable":
            outer.register_provider("next", inner, False, False, [])
        elif how == "cached instance":
            outer.register_provider("next", object, True, False, [])
            outer.set_cached("next", inner)
        elif how == "override":
            outer.begin_override_layer()
            outer.set_override("next", inner, False, False, [])
        elif how == "cached in a layer":
            outer.begin_override_layer()
            outer.set_override("next", object, True, False, [])
            outer.set_cached("next", inner)

    def build_and_drop():
        head = _holvek_core.Container()
        head.register_provider("resolving", Resolving(), False, False, [])
        last = head
        for i in range(length):
            nxt = _holvek_core.Container()
            if i == length // 2:
                nxt.register_provider("resolving", Resolving(), False, False, [])
            hold(last, nxt)
            last = nxt
        last.register_provider("end", End(), False, False, [])
        del last, nxt
        del head
        print(sorted(freed, key=str), survivor.resolve("answer"), flush=True)

    if stack:
        threading.stack_size(stack)
        t = threading.Thread(target=build_and_drop)
        t.start()
        t.join()
    else:
        build_and_drop()
    """
)


@pytest.mark.parametrize("length, stack", [(200_000, 0), (20_000, 256 * 1024)],
                         ids=["main thread", "thread with a 256 KiB stack"])
@pytest.mark.parametrize("how", ["callable", "cached instance", "override", "cached in a layer"])
def test_chain_of_containers_is_released_whole(how, length, stack):
    proc = subprocess.run([sys.executable, "-c", CHILD, how, str(length), str(stack)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert proc.stdout.split("\n")[0] == "[42, 42, 'end'] 42"
    assert proc.stderr == ""
