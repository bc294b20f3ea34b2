"""The memory of provider records goes back once the records are gone: when a layer
ends, when providers are replaced by ones of other sizes, and when the container is
released. Measured as the resident size of a fresh interpreter (Linux)."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [
    pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="reads the resident size from /proc"),
    # Without the module's pools and with the sanitizer's quarantine of freed memory,
    # the resident size says nothing about the module.
    pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizer run"),
]

CHILD = textwrap.dedent(
    """
    import gc, json, os, sys
    import _holvek_core

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

    # What the C library keeps of memory given back to it is its own choice (glibc 2.41
    # keeps more than 2.36 does): it is handed to the system first where the library can,
    # so that the size measures what is still allocated. Memory that the module's own
    # lists kept would stay.
    try:
        import ctypes
        trim = getattr(ctypes.CDLL(None), "malloc_trim", None)
    except (ImportError, OSError):
        trim = None

    def rss_given_back():
        if trim is not None:
            trim(0)
        return rss()

    scenario = sys.argv[1]
    keys = ["k%07d" % i for i in range(300_000)]
    # Thirteen sizes of record, from 8-byte keys up to records of over 200 bytes.
    pads = ["x" * pad for pad in range(0, 200, 16)]
    base = rss()
    c = _holvek_core.Container()
    peak = 0.0
    for pad in pads:
        if scenario == "layers":
            # A layer of 300,000 overrides, ended: none of its records stays alive.
            c.begin_override_layer()
            for k in keys:
                c.set_override(k + pad, None, False, False, [])
            peak = max(peak, rss() - base)
            c.end_override_layer()
        else:
            # Every provider of the registry replaced by one of another size.
            deps = [pad]
            for k in keys:
                c.register_provider(k, None, False, False, deps)
            peak = max(peak, rss() - base)
        gc.collect()
    final = rss_given_back() - base
    del c
    gc.collect()
    print(json.dumps({"peak": peak, "final": final, "released": rss_given_back() - base}))
    """
)


def run_child(scenario):
    out = subprocess.run(
        [sys.executable, "-c", CHILD, scenario], capture_output=True, text=True, timeout=120, check=True
    )
    return json.loads(out.stdout)


@pytest.mark.parametrize("scenario", ["layers", "replaced"])
def test_memory_of_records_goes_back(scenario):
    mib = run_child(scenario)
    # No more than 300,000 records are alive at once, and none of the memory of the
    # earlier sizes is needed again: with free lists that keep every block, the
    # thirteen sizes held 590 MiB at the end, and after the container's release.
    bound = max(mib["peak"] / 2, 64)
    assert mib["released"] <= bound, mib
    if scenario == "layers":
        assert mib["final"] <= bound, mib
