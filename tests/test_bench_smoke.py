"""Smoke run of the benchmark command, so it cannot rot.

Runs bench/run.py --quick in a subprocess against the installed module. Only the
shape of the report is checked: timings are never asserted here. Peer libraries
and matplotlib are usually absent from the test environments, and the command
must then still run and say what it skipped.
"""

import importlib.util
import json
import os
import subprocess
import sys
import sysconfig

import pytest
from conftest import isolated_interpreters_refused_by_design

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = os.path.join(ROOT, "bench", "run.py")

# The peers and their import names, as the command itself knows them.
_spec = importlib.util.spec_from_file_location("bench_run", RUN)
_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_bench)
PEER_MODULES = _bench.PEER_MODULES
TIMEOUT = 240
INTERPRETERS_LABEL = "3 in K isolated interpreters: M ops per s (× at K = 1)"


def run_bench(out_dir, *args):
    # Run from the output folder so the installed module is imported, not the source tree.
    return subprocess.run(
        [sys.executable, RUN, "--quick", "--out", str(out_dir), *args],
        cwd=str(out_dir),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )


def table_rows(text):
    return [line for line in text.splitlines() if line.startswith("|")]


def header_cells(row):
    return [cell.strip() for cell in row.strip("|").split("|")]


@pytest.fixture(scope="module")
def quick_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("bench")
    proc = run_bench(out)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return out, proc


def test_quick_run_prints_and_writes_the_table(quick_run):
    out, proc = quick_run
    rows = table_rows(proc.stdout)
    main_header = header_cells(rows[0])
    assert main_header[:3] == ["workload (ns per op, × limit)", "limit", "_holvek_core"]
    # every workload of 1 to 5, 7, 8 and 9 has a row with a number for the module and the limit
    for label in ("1 cached singleton", "2 transient, no deps", "3 transient + 3 transient deps",
                  "4 graph of 20, resolve root", "5 batch of 100, one by one",
                  "7 depth-8 graph of 127 Python classes and 6 shared singletons, resolve root",
                  "8 register 100 providers (each naming the next key)",
                  "9 graph of 40 Python classes, 4 levels of three dependencies, resolve root"):
        row = [r for r in rows if header_cells(r)[0] == label]
        assert len(row) == 1, label
        cells = header_cells(row[0])
        assert cells[1].startswith(tuple("0123456789")), cells
        assert cells[2].startswith(tuple("0123456789")), cells
        assert cells[1].endswith("(1.00×)"), cells
    # the keyword form of workload 1 has a number for the module, as a ratio to the limit
    keyword = [header_cells(r) for r in rows if header_cells(r)[0] == "1 cached singleton, resolve(key=k)"]
    assert len(keyword) == 1 and keyword[0][2].endswith("×)"), keyword
    # the floor rows of the vector convention come with those of the tuple convention on
    # 3.10 and later, and never before (the stable ABI of 3.9 has no METH_FASTCALL)
    labels = [header_cells(r)[0] for r in rows]
    tuple_floors = [x for x in labels if "floor" in x and "METH_VARARGS" in x]
    vector_floors = [x for x in labels if "floor" in x and "METH_FASTCALL" in x]
    if sys.version_info >= (3, 10):
        assert len(vector_floors) == len(tuple_floors), labels
    else:
        assert vector_floors == [], labels
        if tuple_floors:
            assert "the stable ABI of Python 3.9 has no METH_FASTCALL" in proc.stdout
    # the scale table names the module and the limit too, and gives each time its ratio
    # to the limit's
    scale_header = [header_cells(r) for r in rows if header_cells(r)[0] == "scale"]
    assert len(scale_header) == 1
    assert scale_header[0][2:4] == ["limit", "_holvek_core"]
    chain = [header_cells(r) for r in rows if header_cells(r)[0] == "6 chain, resolve(head): ns per key"]
    assert len(chain) == 2, chain
    for cells in chain:
        assert cells[2].endswith("(1.00×)") and cells[3].endswith("×)"), cells
    assert "Bytes per registered provider" in proc.stdout
    with open(os.path.join(str(out), "latest.md"), encoding="utf-8") as f:
        written = f.read()
    assert "- Interpreter: CPython %d.%d." % sys.version_info[:2] in written
    # the interpreter is named by its version, not by where it lies on this machine
    assert sys.executable not in written
    assert table_rows(written) == rows
    assert os.path.exists(os.path.join(str(out), "latest.json"))


def test_quick_run_names_what_it_skipped(quick_run):
    out, proc = quick_run
    skipped_line = [line for line in proc.stdout.splitlines() if line.startswith("- Skipped peers:")]
    assert len(skipped_line) == 1
    columns = header_cells(table_rows(proc.stdout)[0])
    for peer, module in PEER_MODULES.items():
        if importlib.util.find_spec(module) is None:
            assert peer in skipped_line[0]
            assert peer not in columns
    if importlib.util.find_spec("matplotlib") is None:
        assert "chart skipped: matplotlib is not installed" in proc.stdout
        assert not os.path.exists(os.path.join(str(out), "latest.png"))
    else:
        assert os.path.getsize(os.path.join(str(out), "latest.png")) > 0


def split_cell(cell):
    """'4.54 (1.00×)' -> ('4.54', '1.00')."""
    value, _, ratio = cell.partition(" (")
    return value, ratio.rstrip("×)")


def test_quick_run_has_the_interpreters_rows(quick_run):
    refused = isolated_interpreters_refused_by_design()
    if refused:
        pytest.skip(refused)
    out, proc = quick_run
    rows = [header_cells(r) for r in table_rows(proc.stdout) if header_cells(r)[0] == INTERPRETERS_LABEL]
    if sys.version_info < (3, 12):
        # isolated sub-interpreters with a GIL of their own came with 3.12
        assert rows == []
        assert ("interpreters rows: absent, Python %d.%d has no isolated sub-interpreters" % sys.version_info[:2]
                in proc.stdout)
        return
    header = [header_cells(r) for r in table_rows(proc.stdout) if header_cells(r)[0] == "interpreters"]
    assert header == [["interpreters", "K", "limit", "_holvek_core", "scaling, _holvek_core / limit"]]
    assert [int(cells[1]) for cells in rows] == [1, 2, 4, 8]
    with open(os.path.join(str(out), "latest.json"), encoding="utf-8") as f:
        raw = json.load(f)["interpreters"]
    assert sorted(raw["counts"]) == ["_holvek_core", "limit"] and min(raw["counts"].values()) > 0
    ops = {(c["lib"], c["k"]): c["ops_per_s"] for c in raw["cells"]}
    assert len(ops) == 8 and min(ops.values()) > 0, ops
    # every cell of every K reports the loop time of each of its K interpreters
    assert sorted(len(c["loops_ns"]) for c in raw["cells"]) == [1, 1, 2, 2, 4, 4, 8, 8]
    # the table shows the raw numbers: throughput, each library's throughput at K over its
    # own at 1, and the module's scaling over the limit's
    for cells in rows:
        k = int(cells[1])
        for lib, cell in (("limit", cells[2]), ("_holvek_core", cells[3])):
            value, scaling = split_cell(cell)
            assert value == "%.2f" % (ops[(lib, k)] / 1e6), (lib, k, cell)
            assert scaling == "%.2f" % (ops[(lib, k)] / ops[(lib, 1)]), (lib, k, cell)
        ratio = (ops[("_holvek_core", k)] / ops[("_holvek_core", 1)]) / (ops[("limit", k)] / ops[("limit", 1)])
        assert cells[4] == "%.2f" % ratio, cells
    assert "- 4 isolated interpreters in parallel, workload 3: the module's scaling" in proc.stdout


THREADS_LABELS = ["1 cached singleton, one shared container (limit: one shared dict)",
                  "3 transient + 3 transient deps, a container per thread (limit: the calls by hand)",
                  "3 transient + 3 transient deps, one shared container (limit: the calls by hand, the same classes)"]


def gil_off():
    """Whether the benchmark's process runs without the GIL: a free-threaded build whose
    GIL the environment it inherits does not turn on (its imports leave it off)."""
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED")) and os.environ.get("PYTHON_GIL", "0") == "0"


def test_quick_run_has_the_threads_rows(quick_run):
    out, proc = quick_run
    rows = [header_cells(r) for r in table_rows(proc.stdout) if header_cells(r)[0] in THREADS_LABELS]
    with open(os.path.join(str(out), "latest.json"), encoding="utf-8") as f:
        raw = json.load(f)["threads"]
    if not gil_off():
        # with the GIL the threads take turns: the rows would measure the GIL
        assert rows == [] and raw is None
        assert "threads rows: absent, this interpreter is not a free-threaded build" in proc.stdout \
            or "threads rows: absent, the GIL of this free-threaded interpreter is on" in proc.stdout
        return
    header = [header_cells(r) for r in table_rows(proc.stdout) if header_cells(r)[0].startswith("threads:")]
    assert header == [["threads: M ops per s (× at K = 1)", "K", "limit", "_holvek_core",
                       "scaling, _holvek_core / limit"]]
    assert [(cells[0], int(cells[1])) for cells in rows] == [(label, k) for label in THREADS_LABELS
                                                             for k in (1, 2, 4, 8)]
    # the GIL was checked off before the threads started and after they ended
    assert raw["gil_enabled"] == [{"when": "before", "enabled": False}, {"when": "after", "enabled": False}]
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count() or 1
    by_row = {r["row"]: r for r in raw["rows"]}
    assert sorted(by_row) == ["w1shared", "w3own", "w3shared"]
    for label, row_id in zip(THREADS_LABELS, ("w1shared", "w3own", "w3shared")):
        r = by_row[row_id]
        assert r["label"] == label and min(r["counts"].values()) > 0
        cells = {(c["lib"], c["k"]): c for c in r["cells"]}
        assert sorted(cells) == sorted((lib, k) for lib in ("_holvek_core", "limit") for k in (1, 2, 4, 8))
        for (lib, k), c in cells.items():
            assert len(c["loops_ns"]) == k and c["ops_per_s"] > 0
            # the clock was read before any thread of the pass began its loop
            assert c["wall_ns"] >= max(c["loops_ns"]), (row_id, lib, k, c)
        if row_id == "w3own" and cores >= 2:
            # threads with containers of their own ran at the same time, not in turn
            for lib in ("_holvek_core", "limit"):
                c = cells[(lib, 8)]
                assert c["wall_ns"] < sum(c["loops_ns"]), (lib, c)
        # the table shows the raw numbers, as the interpreters rows do
        for cells_md in [x for x in rows if x[0] == label]:
            k = int(cells_md[1])
            ops = {lib: (cells[(lib, k)]["ops_per_s"], cells[(lib, 1)]["ops_per_s"])
                   for lib in ("limit", "_holvek_core")}
            for lib, cell in (("limit", cells_md[2]), ("_holvek_core", cells_md[3])):
                value, scaling = split_cell(cell)
                assert value == "%.2f" % (ops[lib][0] / 1e6) and scaling == "%.2f" % (ops[lib][0] / ops[lib][1])
            ratio = (ops["_holvek_core"][0] / ops["_holvek_core"][1]) / (ops["limit"][0] / ops["limit"][1])
            assert cells_md[4] == "%.2f" % ratio, cells_md
    # the targets of the first two rows are said beside them; the third is measured only
    assert "8 threads, %s: the module's scaling" % THREADS_LABELS[0] in proc.stdout
    assert "(target ≥ 0.8: " in proc.stdout and "(target ≥ 0.9: " in proc.stdout
    assert "%s: the module's scaling" % THREADS_LABELS[2] in proc.stdout and "measured, no target" in proc.stdout


def vector_floor_rows(raw):
    """The workloads of the free-threaded table whose vector-convention floor row the run has."""
    return [row for row in ("w1", "w2", "w3", "w4")
            if isinstance(raw.get(row + "floorfast", {}).get("_holvek_core"), float)]


def test_the_free_threaded_table_is_put_between_its_markers(quick_run, tmp_path):
    from holvek_bench import threads  # importable once bench/run.py is loaded

    out, _ = quick_run
    readme = tmp_path / "README.md"
    readme.write_text("# Bench\n\n%s\nold table\n%s\n\nafter\n" % (threads.FT_BEGIN, threads.FT_END),
                      encoding="utf-8")
    # the same run on both sides: every ratio is the same on both, and within the target
    text = threads.publish(str(out), str(out), str(readme))
    written = readme.read_text(encoding="utf-8")
    head, rest = written.split(threads.FT_BEGIN)
    between, tail = rest.split(threads.FT_END)
    assert head == "# Bench\n\n" and tail == "\n\nafter\n" and between == "\n" + text
    assert "old table" not in between
    with open(os.path.join(str(out), "latest.json"), encoding="utf-8") as f:
        raw = json.load(f)["results_ns_per_op"]
    rows = [header_cells(r) for r in table_rows(text) if header_cells(r)[0].startswith(("1 ", "2 ", "3 ", "4 "))
            and len(header_cells(r)) == 6]
    workloads = [r for r in rows if " floor: " not in r[0]]
    assert [r[0] for r in workloads] == ["1 cached singleton", "2 transient, no deps",
                                         "3 transient + 3 transient deps", "4 graph of 20, resolve root"]
    for cells, row in zip(workloads, ("w1", "w2", "w3", "w4")):
        ratio = raw[row]["_holvek_core"] / raw[row]["limit"]
        assert cells[2] == cells[4] and cells[2].endswith("(%.2f×)" % ratio), cells
        assert cells[5] == "1.00", cells
    # each floor row of the vector convention the run has follows its workload, as a ratio
    # to that workload's limit, and says what the module adds to it
    floors = [r for r in rows if " floor: " in r[0]]
    expected = vector_floor_rows(raw)
    assert len(floors) == len(expected), floors
    for cells, row in zip(floors, expected):
        assert cells[0].startswith(row[1] + " floor: ") and "METH_FASTCALL" in cells[0], cells
        ratio = raw[row + "floorfast"]["_holvek_core"] / raw[row]["limit"]
        assert cells[2] == cells[4] and cells[2].endswith("(%.2f×)" % ratio) and cells[5] == "1.00", cells
    assert text.count(": the module adds ") == len(expected)
    assert text.count("times the GIL build's ratio (target ≤ 1.15): met") == 4
    # the threads table comes along where the run has it, and its absence is said elsewhere
    assert ("| threads: M ops per s" in text) == gil_off()
    assert gil_off() or "threads rows: absent" in text


def test_the_free_threaded_floor_rows_read_each_side_from_its_own_run(quick_run, tmp_path):
    from holvek_bench import threads
    from holvek_bench.report import fmt_ns
    from holvek_bench.workloads import ROW_BY_ID

    out, _ = quick_run
    with open(os.path.join(str(out), "latest.json"), encoding="utf-8") as f:
        ft = json.load(f)
    raw = ft["results_ns_per_op"]
    rows = vector_floor_rows(raw)
    if not rows:
        pytest.skip("the floor module of the vector convention was not built here")
    # The other side: the same run with every floor twice as slow, so that a column read
    # from the wrong run shows.
    gil = json.loads(json.dumps(ft))
    for row in rows:
        gil["results_ns_per_op"][row + "floorfast"]["_holvek_core"] *= 2
    gil_dir = tmp_path / "gil"
    gil_dir.mkdir()
    (gil_dir / "latest.json").write_text(json.dumps(gil), encoding="utf-8")
    text = threads.side_by_side(str(out), str(gil_dir))
    by_label = {header_cells(r)[0]: header_cells(r) for r in table_rows(text) if len(header_cells(r)) == 6}
    for row in rows:
        cells = by_label[ROW_BY_ID[row + "floorfast"].label]
        floor_ns, lim = raw[row + "floorfast"]["_holvek_core"], raw[row]["limit"]
        assert cells[2].endswith("(%.2f×)" % (2 * floor_ns / lim)), cells  # the GIL side's
        assert cells[4].endswith("(%.2f×)" % (floor_ns / lim)), cells
        assert cells[5] == "0.50", cells
        ours = raw[row]["_holvek_core"]
        line = "- %s: the module adds %s ns to its floor on %s, %s ns on %s" % (
            ROW_BY_ID[row].label, fmt_ns(max(ours - floor_ns, 0.0)), ft["interpreter"] + "t",
            fmt_ns(max(ours - 2 * floor_ns, 0.0)), gil["interpreter"])
        assert line in text.splitlines(), (line, text)


def test_the_project_readme_gets_the_headline_of_the_report(quick_run, tmp_path):
    from holvek_bench import report  # importable once bench/run.py is loaded

    out, _ = quick_run
    with open(os.path.join(str(out), "latest.md"), encoding="utf-8") as f:
        body = f.read().replace("# Benchmark results\n", "", 1)
    readme = tmp_path / "README.md"
    readme.write_text("# Project\n\n%s\nold table\n%s\n\nafter\n" % (report.README_BEGIN, report.README_END),
                      encoding="utf-8")
    report.update_readme("\n" + report.headline(body), str(readme))
    text = readme.read_text(encoding="utf-8")
    head, rest = text.split(report.README_BEGIN)
    between, tail = rest.split(report.README_END)
    assert head == "# Project\n\n" and tail == "\n\nafter\n"
    assert "old table" not in between
    rows = table_rows(between)
    main_table = table_rows(body.split("\n\n| scale")[0])
    # the main table's header and its workload rows, in order; no floor, scale or target lines
    assert rows == [r for r in main_table if " floor" not in header_cells(r)[0]]
    assert any("1 cached singleton" in r for r in rows)
    # The floor rows, left out of the headline, are in the report wherever their module
    # builds (it is built for the stable ABI, which a free-threaded interpreter refuses).
    assert any(" floor" in r for r in main_table) or "floor rows: absent" in body
    assert "Targets:" not in between and "| scale" not in between and "![" not in between
    assert "- Interpreter: CPython %d.%d." % sys.version_info[:2] in between


@pytest.mark.parametrize(
    "only, present, absent",
    [
        ("1", ["1 cached singleton"], ["2 transient, no deps", "scale", "interpreters"] + THREADS_LABELS[1:]),
        ("batch100", ["5 batch of 100, resolve_many", "5 batch of 100, resolve_many_plan"],
         ["1 cached singleton", "scale"] + THREADS_LABELS),
        ("graph40", ["9 graph of 40 Python classes, 4 levels of three dependencies, resolve root",
                     "9 graph of 40, resolve_many_plan([root])"],
         ["7 depth-8 graph, resolve_many_plan([root])", "scale"]),
    ],
)
def test_only_runs_the_chosen_workload(tmp_path, only, present, absent):
    proc = run_bench(tmp_path, "--only", only)
    assert proc.returncode == 0, proc.stderr[-3000:]
    labels = [header_cells(r)[0] for r in table_rows(proc.stdout)]
    for label in present:
        assert label in labels
    for label in absent:
        assert label not in labels


def test_unknown_workload_is_refused(tmp_path):
    proc = run_bench(tmp_path, "--only", "10")
    assert proc.returncode == 2
    assert "unknown workload '10'" in proc.stderr
    assert not os.path.exists(os.path.join(str(tmp_path), "latest.md"))
