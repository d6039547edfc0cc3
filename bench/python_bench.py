#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Wall time of the Python package beside the command line, over the shared clips.

  per file     kadro.tempo(path) on every clip in turn, in one process, against
               `kadro bpm --jobs 1` over the same clips in one process (both decode on
               the analysing thread), time per file; and against one `kadro bpm` process
               per clip (its start included), each with decoding ahead as by default
  threads      kadro.tempo from N Python threads at once (the engine runs with the
               interpreter's lock released)
  scan         kadro.scan over every clip on a LocalCluster of N worker processes (started
               before the clock runs; its start-up is listed apart) against
               `kadro bpm --jobs N --candidates 1` (the scan's own analysis); speed-up
               against its own 1-worker time, and the goal 0.8 x N

Every figure is the median of RUNS runs (default 5), the per-file pairs run in turn so
that both see the same load; the load average before and after is printed, as the
machine may be shared.

Usage: PYTHONPATH=build/python bench/python_bench.py [--kadro build/cli/kadro]
       [--method tempogram] [--workers 1,2,4] [--runs 5] [--parts per-file,threads,scan]
       [MEDIA_DIR...]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import kadro
from kadro import _engine

HERE = Path(__file__).resolve().parents[1]


def clips_in(folders):
    found = []
    for folder in folders:
        found += [str(p) for p in Path(folder).rglob("*")
                  if p.suffix.lower() in (".mp3", ".wav", ".flac", ".ogg", ".m4a")]
    return sorted(found)


def median_time(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def paired_median_times(runs, first, second):
    """The median times of two jobs run in turn, so that both see the same machine load."""
    times = ([], [])
    for _ in range(runs):
        for job, kept in zip((first, second), times):
            start = time.perf_counter()
            job()
            kept.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def command(kadro_binary, *arguments):
    subprocess.run([kadro_binary, *arguments], check=False, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def load():
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("media", nargs="*")
    parser.add_argument("--kadro", default=str(HERE / "build" / "cli" / "kadro"))
    parser.add_argument("--method", default="tempogram")
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--parts", default="per-file,threads,scan")
    arguments = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    folders = arguments.media or [HERE.parent / "shared" / "_TestMedia",
                                  HERE.parent / "shared" / "tuning"]
    clips = clips_in(folders)
    if not clips:
        sys.exit(f"python_bench: no clips in {', '.join(map(str, folders))}")
    runs, method, binary = arguments.runs, arguments.method, arguments.kadro
    counts = [int(n) for n in arguments.workers.split(",")]
    print(f"python_bench: {len(clips)} clips, method {method}, {runs} runs each, "
          f"{os.cpu_count()} cores; load average {load()}")
    parts = arguments.parts.split(",")
    if "per-file" in parts:
        per_file(clips, runs, method, binary)
    if "threads" in parts:
        threads(clips, runs, method, counts)
    if "scan" in parts:
        scan(clips, runs, method, binary, counts)
    print(f"\nload average after: {load()}")


def per_file(clips, runs, method, binary):
    n = len(clips)

    def python_sequential():
        for clip in clips:
            kadro.tempo(clip, method=method)

    _engine.set_decode_ahead(False)
    py_seq, cli_seq = paired_median_times(
        runs, python_sequential,
        lambda: command(binary, "bpm", "--method", method, "--jobs", "1", *clips))
    _engine.set_decode_ahead(True)
    py_each, cli_each = paired_median_times(
        runs, python_sequential,
        lambda: [command(binary, "bpm", "--method", method, c) for c in clips])
    print("\n| per file | kadro.tempo | kadro bpm | Python / command |")
    print("|---|---|---|---|")
    print(f"| one process, decoding on the analysing thread | {1000 * py_seq / n:.1f} ms | "
          f"{1000 * cli_seq / n:.1f} ms (--jobs 1) | {py_seq / cli_seq:.3f} |")
    print(f"| decoding ahead (default); the command one process per clip | "
          f"{1000 * py_each / n:.1f} ms | {1000 * cli_each / n:.1f} ms | {py_each / cli_each:.3f} |")



def threads(clips, runs, method, counts):
    print("\n| Python threads | wall time | speed-up |")
    print("|---|---|---|")
    _engine.set_decode_ahead(False)
    one_thread = None
    for count in counts:
        with ThreadPoolExecutor(count) as pool:
            elapsed = median_time(runs, lambda: list(pool.map(
                lambda c: kadro.tempo(c, method=method), clips)))
        one_thread = one_thread or elapsed * count / counts[0]
        print(f"| {count} | {elapsed:.2f} s | {one_thread / elapsed:.2f} |")


def scan(clips, runs, method, binary, counts):

    from distributed import Client, LocalCluster
    _engine.set_decode_ahead(True)
    print("\n| workers | kadro.scan | speed-up (goal) | kadro bpm --jobs N | speed-up | "
          "scan / command | cluster start |")
    print("|---|---|---|---|---|---|---|")
    scan_one = cli_one = None
    for workers in counts:
        started = time.perf_counter()
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=40)
        client = Client(cluster)
        client.wait_for_workers(workers)
        client.run(lambda: __import__("kadro"))
        startup = time.perf_counter() - started
        scan_time = median_time(runs, lambda: kadro.scan(clips, client=client, method=method,
                                                         progress=False))
        client.close()
        cluster.close()
        cli_time = median_time(runs, lambda: command(binary, "bpm", "--method", method,
                                                     "--candidates", "1", "--jobs",
                                                     str(workers), *clips))
        scan_one = scan_one or scan_time * workers / counts[0]
        cli_one = cli_one or cli_time * workers / counts[0]
        print(f"| {workers} | {scan_time:.2f} s | {scan_one / scan_time:.2f} "
              f"({0.8 * workers:.1f}) | {cli_time:.2f} s | {cli_one / cli_time:.2f} | "
              f"{scan_time / cli_time:.2f} | {startup:.1f} s |")


if __name__ == "__main__":
    main()
