"""Arguments given through `f(**{...})` while another thread holds the container's lock.

The dict that `f(**{...})` makes is, besides the call, the only holder of the values it
carries. With the argument-tuple calling convention (the cp39-abi3 level) the method is
handed that dict itself. A call that waits for the lock lets other threads run, and the
collector hands them the dict (gc.get_referrers of a value): a thread that empties it
releases the values the waiting call was given. The call must hold what it uses after
the wait.

Each case runs in a child interpreter: a value used after it was freed may end the
process, or leave the container holding a pointer to another object.
"""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import gc, json, sys, threading, time, weakref
    from _holvek_core import Container

    class Victim:
        def __call__(self):
            return "made"

    class Keys(list):
        pass

    case = sys.argv[1]
    c = Container()
    c.register_provider("k", object, True, False, [])
    c.register_provider("dep", lambda: "DEP", False, False, [])
    started = threading.Event()
    watched = []

    def slow():
        started.set()
        time.sleep(0.3)  # the main thread waits for the lock by now
        victim = watched[0]()
        for d in gc.get_referrers(victim):
            if type(d) is dict and d is not globals():
                d.clear()
        del victim
        return "slow"

    c.register_provider("slow", slow, False, False, [])
    holder = threading.Thread(target=c.resolve, args=("slow",))
    holder.start()
    started.wait()

    def given(victim):
        watched.append(weakref.ref(victim))
        return victim

    # Where the container keeps the value, it must be alive and be what it gives back;
    # where it keeps nothing, the call must still give its result.
    if case == "set_cached all by keyword":
        c.set_cached(**{"key": "k", "value": given(Victim())})
        result = c.get_cached("k") is watched[0]()
    elif case == "set_cached value by keyword":
        c.set_cached("k", **{"value": given(Victim())})
        result = c.get_cached("k") is watched[0]()
    elif case == "register_provider callable by keyword":
        c.register_provider("x", **{"callable": given(Victim()), "singleton": False, "is_async": False,
                                    "dep_keys": []})
        result = c.get_provider_info("x")[0] is watched[0]() and c.resolve("x") == "made"
    elif case == "resolve_many keys by keyword":
        result = c.resolve_many(**{"keys": given(Keys(["dep"]))}) == ["DEP"]
    holder.join()
    # Many objects of the victim's size: a freed victim's memory goes to one of them.
    others = [Victim() for _ in range(10000)]
    print(json.dumps(result))
    """
)


@pytest.mark.parametrize(
    "case",
    ["set_cached all by keyword",
     "set_cached value by keyword",
     "register_provider callable by keyword",
     "resolve_many keys by keyword"],
)
def test_values_of_a_keyword_dict_emptied_while_the_call_waits_for_the_lock(case):
    proc = subprocess.run([sys.executable, "-c", CHILD, case], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert json.loads(proc.stdout) is True
