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
