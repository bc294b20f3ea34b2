"""The interpreter ends daemon threads that want its lock back while it finalises.
Such a thread may be inside a container call, in a provider or waiting for the
container's lock: the process still exits normally. Run in child interpreters."""

import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import builtins, os, sys, threading, time
    import _holvek_core

    c = _holvek_core.Container()
    how = sys.argv[1]

    def slow(*args):
        time.sleep(0.3)
        return object()

    singleton = how == "singleton"
    c.register_provider("leaf", lambda: "leaf", False, False, [])
    c.register_provider("slow", slow, singleton, False, ["leaf"] if how == "with dependencies" else [])
    c.register_provider("top", lambda s, l: (s, l), False, False, ["slow", "leaf"])
    call = {
        "plan": lambda: c.resolve_many_plan(["top"]),
        "below the requested key": lambda: c.resolve("top"),
    }.get(how, lambda: c.resolve("slow"))

    started = threading.Event()

    def inside():
        started.set()
        call()

    threading.Thread(target=inside, daemon=True).start()
    started.wait()
    time.sleep(0.05)
    # This one waits for the container's lock.
    threading.Thread(target=lambda: c.resolve("leaf"), daemon=True).start()
    time.sleep(0.05)

    class SlowExit:
        # Released near the end of finalisation (the builtins go last), it keeps the
        # interpreter finalising while the daemon threads wake up and are ended.
        def __del__(self, _sleep=time.sleep):
            _sleep(0.6)

    builtins._slow_exit = SlowExit()
    print("main done", flush=True)
    """
)


@pytest.mark.parametrize("how", ["plain", "singleton", "with dependencies", "below the requested key", "plan"])
def test_daemon_threads_inside_calls_at_exit(how):
    proc = subprocess.run([sys.executable, "-c", CHILD, how], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    assert proc.stdout.split() == ["main", "done"]
    assert "internal failure" not in proc.stderr
