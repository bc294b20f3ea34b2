"""What the build and check scripts share: running a command, and a virtual environment
that holds the tools a script installs from PyPI."""
from __future__ import annotations

import json
import os
import subprocess
import sys
from typing import NamedTuple


class ToolVenv:
    """A virtual environment at `path`, made on first use."""

    def __init__(self, path: str):
        self.path = path

    def bin(self, name: str) -> str:
        return os.path.join(self.path, "bin", name)

    def ensure(self, packages, *, upgrade=False, python=None, error=None):
        """Makes the environment if it is missing (with `python`, default the running
        interpreter), then installs `packages` into it, on every call. Returns whether
        both succeeded; with `error`, a failure raises it instead."""
        if not os.path.exists(self.bin("python")):
            if run([python or sys.executable, "-m", "venv", self.path], error=error).returncode != 0:
                return False
        pip = [self.bin("python"), "-m", "pip", "install", "-q", "--disable-pip-version-check"]
        return run(pip + (["--upgrade"] if upgrade else []) + list(packages), error=error).returncode == 0


def run(cmd, *, error=None, tools: ToolVenv | None = None, env=None, **kw):
    """Runs `cmd`, printing it first. With `tools`, that environment's bin folder comes
    first on PATH (for tools that run other tools by name). With `error`, an exception
    class, a non-zero exit raises it; otherwise the result is returned either way."""
    print("+", " ".join(cmd), flush=True)
    if tools is not None:
        env = dict(os.environ if env is None else env)
        env["PATH"] = os.path.join(tools.path, "bin") + os.pathsep + env.get("PATH", "")
    r = subprocess.run(cmd, env=env, **kw)
    if error is not None and r.returncode != 0:
        raise error(f"command failed with exit code {r.returncode}: {' '.join(cmd)}")
    return r


# The file (JSON lines) where skip() records what a script left out, set by
# tools/run_tests.py for the scripts it starts so that each skip becomes a row of its
# summary. Run alone, a script prints its skips and records none.
SKIPS_ENV = "HOLVEK_SKIPS"


def skip(part: str, reason: str, enable: str) -> None:
    """Says that `part` was not run, why (`reason`) and what would run it (`enable`)."""
    print(f"SKIPPED {part}: {reason} (to run it: {enable})", flush=True)
    path = os.environ.get(SKIPS_ENV)
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"part": part, "reason": reason, "enable": enable}) + "\n")


def is_root() -> bool:
    return os.geteuid() == 0


# What enables the parts that need root: said once, the same everywhere.
AS_ROOT = "run the test command as root (for example with sudo)"


class Result(NamedTuple):
    """A row of the test command's summary: a part (a test target, a check, a step of
    one) and how it went: "passed", "FAILED" or "SKIPPED", with the reason, and for a
    skip what would run it."""

    label: str
    status: str
    seconds: float
    reason: str = ""
    enable: str = ""


def lock_folder(handle, folder, *, exclusive=True, wait, say, error):
    """Takes the lock of a cache folder: an flock on `handle`, its open lock file,
    exclusive or shared. While another run holds it, `say` tells once that this run waits
    for `folder`, and the lock is tried again every two seconds; after `wait` seconds it
    raises `error` with the reason."""
    import fcntl
    import time

    mode = fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH
    waited = time.time()
    told = False
    while True:
        try:
            fcntl.flock(handle, mode | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if not told:
                say("waiting for another run that uses %s" % folder)
                told = True
            if time.time() - waited > wait:
                raise error("%s stayed locked by another run for %d s" % (folder, wait))
            time.sleep(2)
