"""One-key methods given their key as the keyword `key` that Python code run during the
call releases.

The caller's hold on the key object may be a dict that Python code run during the call
can empty: with the argument-tuple calling convention (the cp39-abi3 level) a method is
handed the keyword dict its caller passes, such as the one given to
_thread.start_new_thread or the one operator.methodcaller keeps (up to 3.12); from 3.13
operator.methodcaller passes an argument array borrowed from that dict. A provider of
the call empties it, or another thread does while the call waits for the container's
lock. The key's text must stay readable for the whole call: the instance of a
singleton is stored under it after its provider returns, a call that waited looks it
up afterwards, and the container remembers the key object it was given (3.9) only
while that object is alive.

Each case runs in a child interpreter: a key read after it was freed may end the
process, or find another key's entry.
"""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import _thread, gc, json, operator, sys, threading, time
    from _holvek_core import Container

    case, how = sys.argv[1], sys.argv[2]
    method = case.split()[0]
    c = Container()
    KEY = "held-by-its-keyword-dict"
    fresh_key = "".join(["held-by-", "its-keyword-", "dict"])  # not the interned literal
    finished = threading.Event()
    outcome = []

    if how == "operator.methodcaller":
        caller = operator.methodcaller(method, key=fresh_key)

        def call():
            outcome.append(caller(c))
            finished.set()

        def empty_the_dict():
            for d in gc.get_referents(caller):
                if type(d) is dict:
                    d.clear()
    else:
        given = {"key": fresh_key}

        def call():
            # The new thread makes the call with `given` as its keyword dict; what it
            # returns is not seen, only what it leaves in the container.
            _thread.start_new_thread(getattr(c, method), (), given)

        def empty_the_dict():
            given.clear()

    # Keys the nested calls resolve: each is remembered by the container, in place of
    # the keys remembered before.
    others = ["".join(["other-", str(i)]) for i in range(256)]
    for o in others:
        c.register_provider(o, object, False, False, [])

    strangers = []

    def reuse_freed_memory():
        # Texts of the key's length, kept: a freed key's memory goes to one of them.
        strangers.extend(("%06d" % i) + "q" * (len(KEY) - 6) for i in range(5000))

    def strangers_resolved():
        # None of them is registered: a container that took one for the key (the same
        # address) answers for it.
        found = 0
        for s in strangers:
            try:
                c.resolve(s)
                found += 1
            except KeyError:
                pass
        return found

    if case == "resolve of a singleton":
        runs = []

        def provider():
            runs.append(1)
            if len(runs) == 1:
                raise ValueError("nothing cached yet")
            empty_the_dict()
            for o in others:
                c.resolve(o)
            reuse_freed_memory()
            finished.set()
            return "made"

        c.register_provider(KEY, provider, True, False, [])
        try:
            c.resolve(fresh_key)  # fails: the entry stays without an instance, the key object remembered
        except ValueError:
            pass
        del fresh_key
        call()
        finished.wait(30)
        time.sleep(0.1)  # the call stores the instance after its provider returned
        result = [outcome[0] if outcome else "made", c.get_cached(KEY)]
    else:
        # Another thread holds the lock; the call waits for it meanwhile.
        c.register_provider(KEY, object, True, False, [])
        c.set_cached(KEY, "cached")
        started = threading.Event()

        def slow():
            started.set()
            time.sleep(0.3)
            empty_the_dict()
            reuse_freed_memory()
            return "slow"

        c.register_provider("slow", slow, False, False, [])
        del fresh_key
        holder = threading.Thread(target=c.resolve, args=("slow",))
        holder.start()
        started.wait()
        call()
        holder.join()
        got = outcome[0]
        result = list(got) if isinstance(got, tuple) else got
        if method == "get_provider_info":
            result = [result[0] is object] + result[1:]
    print(json.dumps([result, strangers_resolved()]))
    """
)

# (case, how the dict is passed, expected result). A call in a thread of
# _thread.start_new_thread gives its result to nobody, so that way is used where the
# container keeps the outcome.
CASES = [
    ("resolve of a singleton", "operator.methodcaller", ["made", "made"]),
    ("resolve of a singleton", "_thread.start_new_thread", ["made", "made"]),
    ("get_cached while waiting for the lock", "operator.methodcaller", "cached"),
    ("get_provider_info while waiting for the lock", "operator.methodcaller", [True, True, False, []]),
    ("resolve while waiting for the lock", "operator.methodcaller", "cached"),
]


@pytest.mark.parametrize("case,how,expected", CASES, ids=["%s, %s" % c[:2] for c in CASES])
def test_key_emptied_from_its_dict_during_the_call(case, how, expected):
    proc = subprocess.run([sys.executable, "-c", CHILD, case, how], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert json.loads(proc.stdout) == [expected, 0]
