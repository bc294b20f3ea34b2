"""The benchmark of _holvek_core against the Python DI libraries and the hand-written limit.

The package, in the order a run uses it:

- `workloads`: the rows of the tables, the classes every library builds (one fresh set per
  library) and the checks every operation passes before it is timed;
- `adapters/`: one file per library (the limit, the module itself, each peer) that says how
  that library does each row;
- `floor` and `floor.c`: a small C module of no-op methods, compiled at run time, that shows
  what the calling convention of a method costs by itself;
- `timing`: the generated loops and the interleaved rounds that time them;
- `scale`: workload 6, each measurement in a fresh subprocess;
- `parallel`: workload 3 in several isolated sub-interpreters at once, one thread each;
- `report`: the markdown tables, the targets, the chart and the README rewrite;
- `cli`: the command line of `bench/run.py`.
"""
