"""A thread waiting for the container's lock, which another thread holds for a long
provider call, runs signal handlers while it waits: Ctrl-C (or any handler that
raises) ends the wait with the handler's exception, the container untouched."""

import signal
import threading
import time

import pytest

from conftest import assert_container_works


class Interrupt(Exception):
    pass


def raise_interrupt(signum, frame):
    raise Interrupt(signum)


def count_only(signum, frame):
    HANDLED.append(signum)


HANDLED = []

# (handler, what the waiting call ends with)
CASES = {
    "KeyboardInterrupt": (signal.default_int_handler, KeyboardInterrupt),
    "handler raising": (raise_interrupt, Interrupt),
    "handler returning": (count_only, None),
}


@pytest.fixture
def holder_in_provider(container):
    """A thread inside a provider of `container` until `release` is set."""
    entered, release = threading.Event(), threading.Event()

    def blocking():
        entered.set()
        release.wait(10)
        return "slow"

    container.register_provider("slow", blocking, True, False, [])
    container.register_provider("quick", lambda: "quick", False, False, [])
    t = threading.Thread(target=container.resolve, args=("slow",))
    t.start()
    assert entered.wait(5)
    try:
        yield release
    finally:
        release.set()
        t.join(10)


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs pthread_kill")
@pytest.mark.parametrize("case", list(CASES))
def test_signal_handler_runs_while_waiting_for_the_lock(container, holder_in_provider, case):
    handler, raised = CASES[case]
    HANDLED.clear()
    previous = signal.signal(signal.SIGINT, handler)
    main = threading.get_ident()
    release = holder_in_provider
    # The signal arrives 0.2 s into the wait; for the handler that returns, the
    # holder finishes 0.4 s later and the wait goes on to succeed.
    threading.Timer(0.2, signal.pthread_kill, (main, signal.SIGINT)).start()
    if raised is None:
        threading.Timer(0.6, release.set).start()
    start = time.monotonic()
    try:
        if raised is None:
            assert container.resolve("quick") == "quick"
            assert HANDLED == [signal.SIGINT]
        else:
            with pytest.raises(raised):
                container.resolve("quick")
            waited = time.monotonic() - start
            assert waited < 2.0, "the wait was not interrupted (%.2f s)" % waited
    finally:
        signal.signal(signal.SIGINT, previous)
    release.set()
    # The holder's call completes and caches as usual; the container works.
    deadline = time.monotonic() + 10
    while container.get_cached("slow") is None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert container.resolve("slow") == "slow"
    assert_container_works(container)
