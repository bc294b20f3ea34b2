"""The code samples of README.md and docs/*.md run as they are written.

Each ```python block runs on its own, in a fresh namespace, against the installed module.
A fence without a language (or marked `text`) that follows a python block directly holds
what that block prints, and must match its output exactly.
"""
import contextlib
import glob
import io
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))

# A fence opens at the start of a line with ``` and an optional info word, and closes at
# the next line that is ``` alone.
FENCE = re.compile(r"^```([\w+-]*)[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)


def extract(path):
    """[(line, code, expected output or None)] for every python block of one file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    fences = list(FENCE.finditer(text))
    samples = []
    for i, m in enumerate(fences):
        if m.group(1) != "python":
            continue
        expected = None
        if i + 1 < len(fences):
            nxt = fences[i + 1]
            if nxt.group(1) in ("", "text") and not text[m.end():nxt.start()].strip():
                expected = nxt.group(2)
        line = text.count("\n", 0, m.start(2)) + 1
        samples.append((line, m.group(2), expected))
    return samples


def collect():
    params = []
    for path in DOCS:
        if not os.path.exists(path):
            continue
        name = os.path.relpath(path, ROOT)
        for line, code, expected in extract(path):
            params.append(pytest.param(path, line, code, expected, id=f"{name}:{line}"))
    return params


SAMPLES = collect()


def test_extraction_finds_the_samples():
    # Guards the extractor itself: a broken pattern would otherwise test nothing.
    files = {os.path.relpath(p.values[0], ROOT) for p in SAMPLES}
    assert {"README.md", os.path.join("docs", "api.md")} <= files
    with_output = [p for p in SAMPLES if p.values[3] is not None]
    assert with_output, "no sample with an output block was found"


def test_extract_pairs_code_with_its_output_only(tmp_path):
    doc = tmp_path / "sample.md"
    doc.write_text(
        "```python\nprint(1)\n```\n\n```\n1\n```\n"
        "text between\n```python\nx = 2\n```\nprose\n```\nnot output\n```\n"
        "```python\nprint(3)\n```\n```text\n3\n```\n"
        "```sh\necho no\n```\n",
        encoding="utf-8",
    )
    got = extract(str(doc))
    assert got == [(2, "print(1)\n", "1\n"), (10, "x = 2\n", None), (17, "print(3)\n", "3\n")]


@pytest.mark.parametrize("path, line, code, expected", SAMPLES)
def test_sample_runs(path, line, code, expected):
    namespace = {"__name__": "__doc_sample__"}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(code, f"{path}:{line}", "exec"), namespace)
    if expected is not None:
        assert out.getvalue() == expected


def traceback_examples():
    """[(path, line, text)] for every text block of the docs that shows a traceback."""
    found = []
    for path in DOCS:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in FENCE.finditer(text):
            if m.group(1) == "text" and m.group(2).startswith("Traceback (most recent call last):"):
                found.append((path, text.count("\n", 0, m.start(2)) + 1, m.group(2)))
    return found


TRACEBACKS = traceback_examples()


def test_the_behaviour_guide_and_the_reference_show_a_traceback():
    files = {os.path.relpath(path, ROOT) for path, _, _ in TRACEBACKS}
    assert {os.path.join("docs", "behaviour.md"), os.path.join("docs", "api.md")} <= files


@pytest.mark.parametrize(
    "path, line, expected", TRACEBACKS, ids=[f"{os.path.relpath(p, ROOT)}:{n}" for p, n, _ in TRACEBACKS])
def test_traceback_example_is_what_its_script_prints(tmp_path, path, line, expected):
    # The script is the setup (the lines before the first `try:`) of the nearest python
    # sample that registers the key the traceback resolves, with the call the traceback
    # names as its last line.
    script, number, call = re.search(r'File "(\w+\.py)", line (\d+), in <module>\n    (.*)\n', expected).groups()
    key = re.fullmatch(r'c\.resolve\("(\w+)"\)', call).group(1)
    registering = [s for s in extract(path) if 'register_provider("%s"' % key in s[1]]
    nearest = min(registering, key=lambda sample: abs(sample[0] - line))
    setup = nearest[1].split("try:")[0].rstrip("\n").split("\n")
    assert len(setup) + 1 == int(number)
    (tmp_path / script).write_text("\n".join(setup + [call]) + "\n", encoding="utf-8")
    proc = subprocess.run([sys.executable, script], cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    # From 3.9 on, the interpreter names the script by its absolute path.
    stderr = proc.stderr.replace('"%s"' % (tmp_path / script), '"%s"' % script)
    # 3.13 marks the failing call in the line below it (~ and ^), which the docs leave out.
    stderr = "".join(l for l in stderr.splitlines(True) if not re.fullmatch(r" *[~^]+\n?", l))
    if sys.version_info < (3, 11):
        # The notes are in __notes__ there, but tracebacks do not print them.
        expected = expected[: expected.index("\n", expected.index("KeyError: ")) + 1]
    assert stderr == expected


def test_quickstart_runs_to_its_end():
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")],
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (0, "")
    sections = re.findall(r"^== (.*) ==$", proc.stdout, re.M)
    assert sections == ["resolve", "override layer (test time)", "singleton cache",
                        "resolve_many versus resolve_many_plan", "errors", "provider calls"]
    # What the tour shows of batches: the plan makes the shared unit of work once.
    assert re.search(r"^resolve_many +.*\(2 made\)$", proc.stdout, re.M)
    assert re.search(r"^resolve_many_plan +.*\(1 made\)$", proc.stdout, re.M)
