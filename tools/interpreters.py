"""The CPython interpreters at hand for the test command and the build scripts.

Three sources, in this order of precedence:

1. named ones: the paths in $HOLVEK_PYTHONS (separated by the path separator, ':'),
   which tools/run_tests.py also sets from its --python options, so that the checks it
   starts see the same set; each named one is taken;
2. pyenv's versions, where pyenv is installed;
3. `python3.X` (and `python3`) in every folder of PATH.

A found interpreter is run once to learn what it is. From pyenv and PATH only the first
of each version (3.X, and its ABI flags: a free-threaded or debug build is a version of
its own) is taken. Each one is kept with what it lacks for a test target (a venv module
that can make environments) and for building the module (its headers), so that the
test command can say why it was not used and what would make it usable.
"""
from __future__ import annotations

import functools
import json
import os
import re
import shutil
import subprocess
import sys
from typing import NamedTuple

OLDEST = (3, 9)
ENV = "HOLVEK_PYTHONS"

# Printed by each candidate about itself.
PROBE = r"""
import json, os, sys, sysconfig
try:
    import ensurepip, venv
    venv_ok = True
except ImportError:
    venv_ok = False
include = sysconfig.get_paths()["include"]
print(json.dumps({
    "implementation": sys.implementation.name,
    "version": list(sys.version_info[:3]),
    "abiflags": getattr(sys, "abiflags", ""),
    "executable": sys.executable,
    "venv": venv_ok,
    "include": include,
    "headers": os.path.exists(os.path.join(include, "Python.h")),
}))
"""


class Interpreter(NamedTuple):
    version: tuple  # (3, minor)
    label: str  # e.g. "3.11.7", "3.13.1t": also the name of its venv under .venvs/
    path: str
    source: str  # "named", "pyenv" or "PATH"
    venv: bool  # its venv module can make environments (Debian: pythonX.Y-venv)
    headers: bool  # Python.h is installed (Debian: pythonX.Y-dev)
    include: str

    @property
    def key(self):
        """What counts as one version: 3.X and the ABI flags."""
        return self.version, self.label[len(re.match(r"[\d.]+", self.label).group(0)):]

    def lacks(self, headers=False):
        """What it lacks to be a test target (with `headers`, a builder), as a reason; None
        when it lacks nothing."""
        missing = []
        if not self.venv:
            missing.append("a venv module that can make environments (ensurepip)")
        if headers and not self.headers:
            missing.append("its headers (Python.h)")
        return " and ".join(missing) or None


def _probe(path):
    try:
        r = subprocess.run([path, "-I", "-c", PROBE], capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        return None
    if r.returncode != 0:
        return None
    try:
        info = json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None
    if info["implementation"] != "cpython":
        return None
    return info


def _pyenv_candidates():
    pyenv = shutil.which("pyenv")
    if not pyenv:
        return []
    try:
        out = subprocess.run([pyenv, "versions", "--bare"], capture_output=True, text=True, timeout=60).stdout
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True, timeout=60).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return []
    found = []
    for name in out.split():
        m = re.fullmatch(r"(\d+)\.(\d+)\.\d+t?", name)
        if not m or (int(m.group(1)), int(m.group(2))) < OLDEST:
            continue
        exe = os.path.join(root, "versions", name, "bin", "python")
        if os.path.exists(exe):
            found.append(exe)
    return found


def _path_candidates():
    """python3.X, newest first, then python3, in every folder of PATH (a pyenv shim that
    does not serve a version does not hide a real interpreter later on PATH)."""
    found = []
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        try:
            names = os.listdir(folder or ".")
        except OSError:
            continue
        versioned = sorted((n for n in names if re.fullmatch(r"python3\.\d+[td]?", n)),
                           key=lambda n: int(re.search(r"\.(\d+)", n).group(1)), reverse=True)
        for name in versioned + (["python3"] if "python3" in names else []):
            path = os.path.join(folder, name)
            if os.access(path, os.X_OK) and not os.path.isdir(path):
                found.append(path)
    return found


def named():
    return [p for p in os.environ.get(ENV, "").split(os.pathsep) if p]


@functools.lru_cache(maxsize=None)
def discover():
    """Every interpreter at hand, oldest first (see the module's docstring), and the
    problems met on the way: (interpreters, [(path, problem)])."""
    taken, seen_paths, seen_keys, problems = [], set(), set(), []
    sources = [("named", p) for p in named()]
    sources += [("pyenv", p) for p in _pyenv_candidates()]
    sources += [("PATH", p) for p in _path_candidates()]
    for source, path in sources:
        real = os.path.realpath(path)
        if source != "named" and real in seen_paths:
            continue
        info = _probe(path)
        if info is None:
            if source == "named":
                problems.append((path, "does not run as a CPython interpreter"))
            continue
        version = tuple(info["version"][:2])
        executable = info["executable"] or path
        real = os.path.realpath(executable)
        if real in seen_paths:
            continue
        if version < OLDEST:
            if source == "named":
                problems.append((path, "is CPython %d.%d, older than %d.%d" % (version + OLDEST)))
            continue
        label = "%d.%d.%d" % tuple(info["version"]) + ("t" if "t" in info["abiflags"] else "") \
            + ("d" if "d" in info["abiflags"] else "")
        interp = Interpreter(version, label, executable, source, info["venv"], info["headers"], info["include"])
        if source != "named" and interp.key in seen_keys:
            continue
        seen_paths.add(real)
        seen_keys.add(interp.key)
        taken.append(interp)
    # Labels name venvs: two named interpreters of one version get the second a suffix.
    labels, unique = set(), []
    for interp in sorted(taken, key=lambda i: (i.version, i.label, i.path)):
        label, n = interp.label, 2
        while label in labels:
            label, n = "%s-%d" % (interp.label, n), n + 1
        labels.add(label)
        unique.append(interp._replace(label=label))
    return tuple(unique), tuple(problems)


def how_to_get(version):
    """What would make a CPython `version` ((3, X)) available to the test command."""
    v = "%d.%d" % version
    return ("put python%s on PATH (from your distribution, or `pyenv install %s`), or name it with "
            "--python PATH or %s" % (v, v, ENV))


if __name__ == "__main__":
    found, problems = discover()
    for i in found:
        print("%-10s %-6s %s%s" % (i.label, i.source, i.path, "" if i.lacks(True) is None else "  (lacks %s)" % i.lacks(True)))
    for path, problem in problems:
        print("%s %s" % (path, problem), file=sys.stderr)
