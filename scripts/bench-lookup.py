#!/usr/bin/env python3
"""Runs token_bench's reads by handle in several processes, one after another, and prints each
ratio the rows are judged by as a range over the runs, with the medians: one process's figures
move with what else the machine runs, most of all the rows that miss the cache. Each process
takes the median of its own repetitions. The shuffled rows and their floors run on one CPU
(BENCH_CPU, else the last this script may use): a thread the system moves to a core behind
another last-level cache in mid-run finds its objects there no more, and a run then reads 3x
to 4x slower for reasons that are not the code's. The other rows, some on four threads, run
where the system puts them. Usage: bench-lookup.py TOKEN_BENCH [RUNS [ARGS...]]"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

PINNED = "GetLabelShuffled|FloorChain"
FREE = "GetLabelOwn|GetLabelTokenOrOwn"
# label, row, the row it is set against
RATIOS = [("own objects made in turn / one after another, 1 thread",
           "GetLabelOwn/in_turn:1/real_time/threads:1", "GetLabelOwn/in_turn:0/real_time/threads:1"),
          ("own objects made in turn / one after another, 4 threads",
           "GetLabelOwn/in_turn:1/real_time/threads:4", "GetLabelOwn/in_turn:0/real_time/threads:4"),
          ("token objects (2-6, then 101 on) / the session's own",
           "GetLabelTokenOrOwn/token:1", "GetLabelTokenOrOwn/token:0"),
          ("shuffled, 100k / 1k", "GetLabelShuffled/100000", "GetLabelShuffled/1000"),
          ("floor, one load, 100k / 1k", "FloorChain/100000/1", "FloorChain/1000/1"),
          ("floor, three dependent loads, 100k / 1k", "FloorChain/100000/3", "FloorChain/1000/3")]
TIMES = ["GetLabelOwn/in_turn:0/real_time/threads:1", "GetLabelOwn/in_turn:1/real_time/threads:1",
         "GetLabelOwn/in_turn:0/real_time/threads:4", "GetLabelOwn/in_turn:1/real_time/threads:4",
         "GetLabelTokenOrOwn/token:0", "GetLabelTokenOrOwn/token:1", "GetLabelShuffled/1000",
         "GetLabelShuffled/100000", "FloorChain/1000/1", "FloorChain/100000/1", "FloorChain/1000/3",
         "FloorChain/100000/3"]


def run(binary, extra, pattern, cpu=None):
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_repetitions=3",
                        "--benchmark_report_aggregates_only=true", f"--benchmark_out={out.name}",
                        "--benchmark_out_format=json", *extra], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pin)
        data = json.load(open(out.name))
    return {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}


def main():
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cpu = int(os.environ.get("BENCH_CPU", max(os.sched_getaffinity(0))))
    results = []
    for _ in range(runs):
        rows = run(binary, sys.argv[3:], FREE)
        rows.update(run(binary, sys.argv[3:], PINNED, cpu))
        results.append(rows)
    print(f"| row (ns per size+value pair; {runs} processes) | range | median |")
    print("|---|---|---|")
    for name in TIMES:
        times = [r[name]["real_time"] for r in results if name in r]
        if times:
            print(f"| `{name}` | {min(times):.1f} to {max(times):.1f} | {statistics.median(times):.1f} |")
    print()
    print("| ratio | per run | range | median |")
    print("|---|---|---|---|")
    for label, row, base in RATIOS:
        ratios = [r[row]["real_time"] / r[base]["real_time"] for r in results if row in r and base in r]
        if ratios:
            each = ", ".join(f"{x:.2f}" for x in ratios)
            print(f"| {label} | {each} | {min(ratios):.2f}x to {max(ratios):.2f}x | "
                  f"{statistics.median(ratios):.2f}x |")
    sizes = [r["GetLabelShuffled/100000"].get("bytes_per_object") for r in results
             if "GetLabelShuffled/100000" in r]
    if sizes and sizes[0] is not None:
        print()
        print(f"Heap bytes per object at 100k (table, arrays, index): {statistics.median(sizes):.0f}.")


main()
