# SPDX-License-Identifier: GPL-3.0-or-later
"""`python3 -m kadro scan DIR --scheduler ADDRESS --out results.csv`: a library scanned
on a Dask cluster (a local one without --scheduler)."""

import argparse
import os
import sys
import time

from . import __version__


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m kadro",
                                     description="Kadro's tempo analysis from Python.")
    parser.add_argument("--version", action="version", version=f"kadro {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    scan = commands.add_parser(
        "scan", help="tempo of every audio file of a library, on a Dask cluster",
        description="The tempo of every audio file of the folders and files given, one task "
                    "per file on a Dask cluster; a row per file (file, bpm, confidence, corr, "
                    "sd, error) to --out, or as CSV to standard output. Exit status 1 when a "
                    "file failed.")
    scan.add_argument("paths", nargs="+", help="audio files and folders (searched at any depth)")
    scan.add_argument("--scheduler", metavar="ADDRESS",
                      help="the Dask scheduler, e.g. tcp://head:8786 (default: a local "
                           "cluster on this machine's cores)")
    scan.add_argument("--workers", type=int, metavar="N",
                      help="without --scheduler: the local cluster's worker processes "
                           "(default: one per core)")
    scan.add_argument("--out", metavar="FILE",
                      help="write the rows as they arrive: .csv, .jsonl or .parquet")
    scan.add_argument("--resume", action="store_true",
                      help="keep the rows already in --out and analyse only the other files")
    scan.add_argument("--method", default="tempogram", choices=("tempogram", "windowed"),
                      help="how tempos are estimated (default tempogram)")
    scan.add_argument("--beats", action="store_true", help="also track the beats of each file")
    scan.add_argument("--loop", action="store_true",
                      help="every file is a seamless loop: tell its length in bars")
    scan.add_argument("--min-bpm", type=float, metavar="BPM", help="slowest tempo of the range")
    scan.add_argument("--max-bpm", type=float, metavar="BPM", help="fastest tempo of the range")
    scan.add_argument("--no-progress", action="store_true", help="no progress bar")
    return parser


def _scan(arguments) -> int:
    from . import scan
    client = None
    if arguments.scheduler:
        from distributed import Client
        client = Client(arguments.scheduler)
    started = time.monotonic()
    try:
        frame = scan(arguments.paths, client=client, method=arguments.method,
                     beats=arguments.beats, loop=arguments.loop, min_bpm=arguments.min_bpm,
                     max_bpm=arguments.max_bpm, out=arguments.out, resume=arguments.resume,
                     progress=not arguments.no_progress, workers=arguments.workers)
    finally:
        if client is not None:
            client.close()
    if arguments.out is None:
        frame.to_csv(sys.stdout, index=False)
    failed = int(frame["error"].notna().sum())
    print(f"kadro scan: {len(frame)} files, {failed} failed, "
          f"{time.monotonic() - started:.1f} s", file=sys.stderr)
    return 1 if failed else 0


def main(argv=None) -> int:
    arguments = _parser().parse_args(argv)
    try:
        return _scan(arguments)
    except (OSError, ValueError, ImportError) as error:
        print(f"kadro: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
