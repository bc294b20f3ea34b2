"""A registration whose key and dep_keys hold more UTF-8 text than one provider can keep
(4,294,967,295 bytes) is refused with OverflowError and changes nothing: it is an
argument the container cannot take, not a failure of the module. The texts need not
take that much memory: one long str repeated in dep_keys counts once per place."""

import sys

import pytest

import _holvek_core

LIMIT = 0xFFFFFFFF
PIECE = "x" * (1 << 20)
TIMES = LIMIT // len(PIECE) + 1  # just past the limit


# Exact lists and tuples of str are read in place. (Other sequences are copied first,
# which for this much text takes gigabytes of memory: not done here.)
SHAPES = {"list": list, "tuple": tuple}


@pytest.fixture
def container():
    c = _holvek_core.Container()
    c.register_provider("k", lambda: "before", True, False, [])
    c.begin_override_layer()
    yield c


@pytest.mark.parametrize("method", ["register_provider", "set_override"])
@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("key, count", [("k", TIMES), (PIECE, TIMES - 1)], ids=["short key", "long key"])
def test_too_much_text_is_refused_and_changes_nothing(container, capfd, method, shape, key, count):
    dep_keys = SHAPES[shape]([PIECE] * count)
    with pytest.raises(OverflowError, match="key and dep_keys too large"):
        getattr(container, method)(key, object, False, False, dep_keys)
    assert "internal failure" not in capfd.readouterr().err
    assert container.get_provider_info("k")[0]() == "before"
    with pytest.raises(KeyError):
        container.get_provider_info(PIECE)
    # Neither refused nor poisoned: the container goes on taking registrations.
    container.register_provider("after", lambda *deps: deps, False, False, ["k"] * 3)
    assert container.resolve("after") == ("before",) * 3


# Just within the limit, the text and the dep_keys' places together take more bytes than
# a 32-bit address space has: such a provider cannot be kept there, and the registration
# is refused with MemoryError before anything is copied. (On a 64-bit build it would be
# kept, in 4 GB of memory: not done here.)
@pytest.mark.skipif(sys.maxsize >= 1 << 32, reason="a 32-bit build's address space")
@pytest.mark.parametrize("method", ["register_provider", "set_override"])
@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("spare", [0, 0x100, 0x1000], ids=["at the limit", "256 bytes under", "4 KiB under"])
def test_text_within_the_limit_beyond_the_address_space_is_refused(container, capfd, method, shape, spare):
    count = 64
    piece = "x" * ((LIMIT - spare) // count)
    with pytest.raises(MemoryError):
        getattr(container, method)("", object, False, False, SHAPES[shape]([piece] * count))
    assert "internal failure" not in capfd.readouterr().err
    assert container.get_provider_info("k")[0]() == "before"
    with pytest.raises(KeyError):
        container.get_provider_info("")
    container.register_provider("after", lambda *deps: deps, False, False, ["k"] * 3)
    assert container.resolve("after") == ("before",) * 3
