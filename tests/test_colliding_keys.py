"""Keys written to collide cost no more than any other keys.

The maps and walk indexes once hashed keys with a fixed function that could be
inverted one 8-byte block at a time: for 16-byte keys, the second block chosen from
the first gave every key the same 64-bit hash, and registering and resolving such keys
went quadratic. Now that keys are hashed with a secret drawn at import, such keys cost
what random keys of the same length cost.
"""

import gc
import random
import time

import pytest

from _holvek_core import Container

np = pytest.importorskip("numpy")

MASK = (1 << 64) - 1
SEED = 0x9E3779B97F4A7C15
M1 = 0xBF58476D1CE4E5B9
M2 = 0x94D049BB133111EB
COUNT = 20_000  # keys per set: the fixed function made registering 16,000 take 1.8 s
ROUNDS = 5
LIMIT = 3.0


def fixed_hash(data):
    """The fixed function, for checking the crafted keys."""
    h = SEED ^ len(data)
    n = len(data) - len(data) % 8
    for i in range(0, n, 8):
        h = ((h ^ int.from_bytes(data[i : i + 8], "little")) * M1) & MASK
        h ^= h >> 31
    tail = data[n:]
    if tail:
        if len(tail) >= 4:
            lo = int.from_bytes(tail[:4], "little")
            hi = int.from_bytes(tail[-4:], "little")
            w = (hi << 32) | lo
        else:
            w = (tail[0] << 16) | (tail[len(tail) >> 1] << 8) | tail[-1]
        h = ((h ^ w) * M2) & MASK
    h ^= h >> 29
    h = (h * M1) & MASK
    return h ^ (h >> 32)


def colliding_keys(count, rng):
    """`count` distinct 16-character ASCII keys with one and the same fixed hash.

    After the first block (8 random letters) the state is h1; a second block equal to
    h1 ^ TARGET brings every key to the state TARGET, so all hashes agree. The second
    block is ASCII when each byte of h1 ^ TARGET has its top bit clear: one first block
    in 256 gives one."""
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", dtype=np.uint8)
    target = np.uint64(0x1234567812345678)
    found = []
    have = 0
    while have < count:
        first = letters[rng.integers(0, len(letters), size=(count * 300, 8))].view("<u8").ravel()
        h = (np.uint64(SEED ^ 16) ^ first) * np.uint64(M1)  # wraps modulo 2**64
        h ^= h >> np.uint64(31)
        second = h ^ target
        keep = (second & np.uint64(0x8080808080808080)) == 0
        found.append(np.stack([first[keep], second[keep]], axis=1))
        have += int(keep.sum())
    blocks = np.unique(np.concatenate(found), axis=0)[:count]
    assert len(blocks) == count
    return [bytes(row.astype("<u8").tobytes()).decode("ascii") for row in blocks]


def random_keys(count, rng):
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    keys = {"".join(rng.choice(alphabet) for _ in range(16)) for _ in range(count + 100)}
    return sorted(keys)[:count]


@pytest.fixture(scope="module")
def key_sets():
    crafted = colliding_keys(COUNT, np.random.default_rng(14))
    plain = random_keys(COUNT, random.Random(14))
    return crafted, plain


def test_the_crafted_keys_collide_in_the_fixed_function(key_sets):
    crafted, plain = key_sets
    assert len(set(crafted)) == COUNT and all(len(k) == 16 for k in crafted + plain)
    sample = crafted[:: COUNT // 200]
    assert len({fixed_hash(k.encode()) for k in sample}) == 1
    assert len({fixed_hash(k.encode()) for k in plain[:200]}) == 200


def register_and_resolve(keys):
    """The registration and one resolution of every key, timed as a whole."""

    def run():
        c = Container()
        for k in keys:
            c.register_provider(k, str, False, False, [])
        for k in keys:
            c.resolve(k)

    return run


def walk_after_a_change(keys):
    """A chain through every key, entered after a provider changed the registry: the
    walk then keeps its path in an index by key text. Only the walk is timed."""
    c = Container()
    own = [c]  # emptied by the test: a provider holding its container is never freed
    HELD.append(own)
    c.register_provider("change", lambda: own[0].register_provider("changed", str, False, False, []), False, False, [])
    for k, after in zip(keys, keys[1:]):
        c.register_provider(k, str, False, False, [after])
    c.register_provider(keys[-1], str, False, False, [])
    c.register_provider("start", lambda *args: None, False, False, ["change", keys[0]])
    return lambda: c.resolve("start")


HELD = []

WORKLOADS = {"register and resolve": register_and_resolve, "walk after a change": walk_after_a_change}


def timed(run):
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        run()
        return time.perf_counter() - t0
    finally:
        gc.enable()


@pytest.mark.parametrize("workload", sorted(WORKLOADS))
def test_colliding_keys_cost_no_more_than_random_keys(key_sets, workload):
    crafted, plain = key_sets
    work = WORKLOADS[workload]
    # Each set gets its own container, made before the timing. Rounds alternate the two
    # sets, so a slow spell of the machine costs each a round at most; the best round of
    # each is compared.
    times = {"crafted": [], "plain": []}
    runs = {"crafted": work(crafted), "plain": work(plain)}
    try:
        for _ in range(ROUNDS):
            for name, run in runs.items():
                times[name].append(timed(run))
    finally:
        for own in HELD:
            own.clear()
        HELD.clear()
    ratio = min(times["crafted"]) / min(times["plain"])
    assert ratio <= LIMIT, "colliding keys cost %.1f times random keys (%s)" % (ratio, times)
