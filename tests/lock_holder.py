"""A thread inside a provider call of a container, holding the container's lock until it
is released: what the lock-wait tests make another thread wait behind. It uses threading
alone, so that the scripts those tests run in a fresh interpreter, without site, import
it too."""
import threading


def hold_in_provider(container, daemon=False):
    """Registers "slow", a singleton whose provider returns "slow" once the returned event
    is set (or after 10 s), and "quick", a transient returning "quick"; starts a thread
    resolving "slow", and returns (thread, release) once that thread is inside the
    provider, holding the lock."""
    entered, release = threading.Event(), threading.Event()

    def slow():
        entered.set()
        release.wait(10)
        return "slow"

    container.register_provider("slow", slow, True, False, [])
    container.register_provider("quick", lambda: "quick", False, False, [])
    thread = threading.Thread(target=container.resolve, args=("slow",), daemon=daemon)
    thread.start()
    if not entered.wait(10):
        raise AssertionError("the holder's thread never entered the provider")
    return thread, release
