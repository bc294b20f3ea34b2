"""An internal-failure report names the place in the sources as the project has it:
a path relative to the source tree, not the absolute path of the machine that built
the module."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# In a child interpreter: the n-th allocation of a provider call with more arguments
# than go without a tuple fails, for n = 0, 1, ...; where the argument tuple cannot be
# made, the module reports an internal failure on standard error.
PROVOKE = textwrap.dedent(
    r"""
    import sys
    import _testcapi
    from _holvek_core import Container

    class Leaf:
        pass

    for n in range(200):
        c = Container()
        c.register_provider("single", Leaf, True, False, [])
        c.register_provider("wide", lambda *a: len(a), False, False, ["single"] * 25)
        c.resolve("single")
        _testcapi.set_nomemory(n, n + 1)
        try:
            c.resolve("wide")
        except BaseException:
            pass
        finally:
            _testcapi.remove_mem_hooks()
    print("done", flush=True)
    """
)

REPORT = re.compile(r"_holvek_core: internal failure on thread .* at (?P<file>\S+):(?P<line>\d+) \((?P<func>[^)]*)\): ")


def test_internal_failure_report_names_the_file_relative_to_the_source_tree():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "set_nomemory"):
        pytest.skip("this interpreter's _testcapi cannot inject allocation failures")
    proc = subprocess.run([sys.executable, "-c", PROVOKE], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "done"
    reports = [m for m in map(REPORT.match, proc.stderr.splitlines()) if m]
    assert reports, "no internal failure was reported:\n" + proc.stderr[-3000:]
    for m in reports:
        file, line = m.group("file"), int(m.group("line"))
        assert not os.path.isabs(file) and "\\" not in file, m.group(0)
        assert re.fullmatch(r"src/[\w/]+\.(cpp|hpp)", file), m.group(0)
        # The place is a real line of that file in this source tree.
        with open(os.path.join(ROOT, file), encoding="utf-8") as f:
            assert 1 <= line <= len(f.read().splitlines()), m.group(0)
        assert m.group("func"), m.group(0)
    # Nor does the build machine's path appear anywhere else in the reports.
    assert ROOT + os.sep not in proc.stderr
