# SPDX-License-Identifier: GPL-3.0-or-later
"""kadro.scan: every file of a music library analysed on a dask.distributed cluster."""

import csv
import json
import math
import os
import sys
import time
from typing import Dict, Iterable, List, Optional, Sequence, Union

__all__ = ["AUDIO_EXTENSIONS", "scan", "audio_files"]

# The extensions (lower case) of the files a directory is searched for: the command
# line's own list.
AUDIO_EXTENSIONS = (
    ".aac", ".ac3", ".aif", ".aifc", ".aiff", ".ape", ".caf", ".flac", ".m4a", ".m4b", ".mka",
    ".mp2", ".mp3", ".mp4", ".oga", ".ogg", ".opus", ".w64", ".wav", ".wave", ".webm", ".wma",
    ".wv")

# Tasks in flight per worker thread: enough to keep every worker busy while results come
# back, few enough that a library of millions of files never sits whole in the scheduler.
_IN_FLIGHT_PER_THREAD = 8

_FORMATS = {".csv": "csv", ".jsonl": "jsonl", ".ndjson": "jsonl", ".json": "jsonl",
            ".parquet": "parquet", ".pq": "parquet"}


def audio_files(paths_or_directory) -> List[str]:
    """The files to scan: a directory gives its audio files at any depth, sorted by path
    (as ``kadro bpm -r`` reads it); any other path is taken as it is given."""
    if isinstance(paths_or_directory, (str, bytes, os.PathLike)):
        paths_or_directory = [paths_or_directory]
    files: List[str] = []
    for entry in paths_or_directory:
        path = os.fsdecode(os.fspath(entry))
        if not os.path.isdir(path):
            files.append(path)
            continue
        found = []
        for folder, subfolders, names in os.walk(path):
            subfolders.sort()
            found.extend(os.path.join(folder, name) for name in names
                         if os.path.splitext(name)[1].lower() in AUDIO_EXTENSIONS)
        files.extend(sorted(found))
    return files


def columns(beats: bool, loop: bool) -> List[str]:
    """The DataFrame's columns for these options, in order."""
    names = ["file", "bpm", "confidence", "corr", "sd"]
    if loop:
        names.append("bars")
    if beats:
        names += ["beats", "beats_per_bar", "beat_times"]
    return names + ["error"]


def _message(error: BaseException) -> str:
    """The engine's words for a failed file, as the command line's error field has them."""
    from ._errors import AudioError
    if isinstance(error, AudioError):
        return error.message
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def analyse_file(path: str, options: Dict) -> Dict:
    """One task: the row of one file. Never raises; a failure is the row's error."""
    from . import _analysis, _engine
    # One analysis per worker thread: the cluster's threads are the cores it uses.
    _engine.set_decode_ahead(False)
    row: Dict = {"file": path, "error": None}
    try:
        result = _analysis.tempo(path, method=options["method"], min_bpm=options["min_bpm"],
                                 max_bpm=options["max_bpm"], candidates=1,
                                 loop=options["loop"])
        row.update(bpm=result.bpm, confidence=result.confidence, corr=result.corr,
                   sd=result.sd)
        if options["loop"]:
            row["bars"] = result.bars
        if options["beats"]:
            tracked = _analysis.beats(path, min_bpm=options["min_bpm"],
                                      max_bpm=options["max_bpm"])
            row.update(beats=len(tracked), beats_per_bar=tracked.beats_per_bar,
                       beat_times=[float(t) for t in tracked.times])
    except Exception as error:  # a bad file is a row with its error, never a lost batch
        row["error"] = _message(error)
    return row


class _Output:
    """The rows written to `out` as they arrive: CSV and JSON lines a row at a time (a
    scan that stops keeps every row written); Parquet, which cannot grow, when the scan
    ends or stops."""

    def __init__(self, path: str, names: List[str], resume: bool):
        self.path = path
        self.names = names
        self.kind = _FORMATS.get(os.path.splitext(path)[1].lower())
        if self.kind is None:
            raise ValueError(f"{path}: out must end in .csv, .jsonl (.json, .ndjson) or .parquet")
        if self.kind == "parquet":
            _require_parquet()
        if resume and self.kind == "csv":
            self._check_header()
        self.previous = self._read() if resume else []
        self._handle = None
        self._writer = None
        self._rows: List[Dict] = list(self.previous)
        if self.kind != "parquet":
            fresh = not resume or not os.path.exists(path) or os.path.getsize(path) == 0
            self._handle = open(path, "w" if fresh else "a", newline="", encoding="utf-8")
            if self.kind == "csv":
                self._writer = csv.DictWriter(self._handle, fieldnames=names,
                                              extrasaction="ignore")
                if fresh:
                    self._writer.writeheader()
                    self._handle.flush()

    def _check_header(self) -> None:
        """Rows appended to a CSV file must have its columns."""
        if not os.path.exists(self.path) or os.path.getsize(self.path) == 0:
            return
        with open(self.path, newline="", encoding="utf-8") as f:
            header = next(csv.reader(f), [])
        if header != self.names:
            raise ValueError(f"{self.path}: its columns ({', '.join(header)}) are not this "
                             f"scan's ({', '.join(self.names)}); resume with the same options "
                             "or write to another file")

    def _read(self) -> List[Dict]:
        if not os.path.exists(self.path) or os.path.getsize(self.path) == 0:
            return []
        import pandas as pd
        if self.kind == "csv":
            frame = pd.read_csv(self.path, dtype={"file": str, "error": str},
                                keep_default_na=False, na_values=[""],
                                float_precision="round_trip")
        elif self.kind == "jsonl":
            frame = pd.read_json(self.path, lines=True, dtype={"file": str}, precise_float=True)
        else:
            frame = pd.read_parquet(self.path)
        rows = [_clean(row) for row in frame.to_dict("records")]
        for row in rows:
            if isinstance(row.get("beat_times"), str):
                row["beat_times"] = [float(t) for t in row["beat_times"].split()]
        return rows

    def write(self, row: Dict) -> None:
        if self.kind == "parquet":
            self._rows.append(row)
            return
        if self.kind == "csv":
            flat = {name: row.get(name) for name in self.names}
            if flat.get("beat_times") is not None:
                flat["beat_times"] = " ".join(repr(t) for t in flat["beat_times"])
            self._writer.writerow(flat)
        else:
            self._handle.write(json.dumps({n: row.get(n) for n in self.names},
                                          allow_nan=False) + "\n")
        self._handle.flush()

    def close(self) -> None:
        if self._handle is not None:
            self._handle.close()
        elif self.kind == "parquet":
            _frame(self._rows, self.names).to_parquet(self.path, index=False)


def _require_parquet() -> None:
    import pandas as pd
    try:
        pd.io.parquet.get_engine("auto")
    except ImportError as error:
        raise ImportError("writing Parquet needs a Parquet engine for pandas (pyarrow or "
                          "fastparquet); write .csv or .jsonl instead") from error


def _clean(row: Dict) -> Dict:
    """A row read back: missing values as None, whole numbers of integer columns as int."""
    clean = {}
    for name, value in row.items():
        if isinstance(value, float) and math.isnan(value):
            value = None
        elif name in ("bars", "beats", "beats_per_bar") and value is not None:
            value = int(value)
        elif hasattr(value, "tolist"):
            value = value.tolist()
        clean[name] = value
    return clean


def _frame(rows: Sequence[Dict], names: List[str]):
    import pandas as pd
    frame = pd.DataFrame.from_records([{n: row.get(n) for n in names} for row in rows],
                                      columns=names)
    for name in ("bars", "beats", "beats_per_bar"):
        if name in frame:
            frame[name] = frame[name].astype("Int64")
    for name in ("bpm", "confidence", "corr", "sd"):
        frame[name] = frame[name].astype("float64")
    frame["error"] = frame["error"].astype("object")
    return frame


class _Progress:
    """A progress bar on a terminal: tqdm's when it is installed, else a line of its own."""

    def __init__(self, total: int, enabled: bool):
        self.total = total
        self.done = 0
        self.bar = None
        self.enabled = enabled and sys.stderr.isatty() and total > 0
        if not self.enabled:
            return
        try:
            from tqdm import tqdm
            self.bar = tqdm(total=total, unit="file", desc="kadro scan", file=sys.stderr)
        except ImportError:
            self.bar = None
        self.started = time.monotonic()

    def step(self) -> None:
        self.done += 1
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.update(1)
            return
        elapsed = time.monotonic() - self.started
        width = 30
        filled = width * self.done // self.total
        sys.stderr.write(f"\rkadro scan [{'#' * filled}{'.' * (width - filled)}] "
                         f"{self.done}/{self.total} files, {elapsed:.0f} s")
        sys.stderr.flush()

    def close(self) -> None:
        if not self.enabled:
            return
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")
            sys.stderr.flush()


def scan(paths_or_directory: Union[str, "os.PathLike[str]", Iterable], *, client=None,
         method: str = "tempogram", beats: bool = False, min_bpm: Optional[float] = None,
         max_bpm: Optional[float] = None, loop: bool = False, out: Optional[str] = None,
         resume: bool = False, progress: bool = True, workers: Optional[int] = None):
    """Analyse every file of a library on a ``dask.distributed`` cluster, one task per file.

    Parameters
    ----------
    paths_or_directory : str, os.PathLike or iterable of them
        Files and directories; a directory gives its audio files (``AUDIO_EXTENSIONS``)
        at any depth, sorted by path. Every worker must see the files at these paths
        (shared storage on a cluster).
    client : distributed.Client or None
        The cluster to run on, e.g. ``Client("tcp://host:8786")``. None: a
        ``LocalCluster`` of worker processes on this machine's cores, closed afterwards.
    method : {"tempogram", "windowed"}
        The tempo method, as :func:`kadro.tempo`.
    beats : bool
        Also track the beats of each file: columns ``beats`` (their number),
        ``beats_per_bar`` and ``beat_times`` (seconds).
    min_bpm, max_bpm : float or None
        A tempo range, as :func:`kadro.tempo` (and :func:`kadro.beats` with `beats`).
    loop : bool
        Every file is a seamless loop: a ``bars`` column, as :func:`kadro.tempo`.
    out : str or None
        A file the rows are written to as they arrive: ``.csv``, ``.jsonl`` (JSON lines;
        also ``.json``, ``.ndjson``) or ``.parquet`` (needs pyarrow or fastparquet;
        written when the scan ends or stops).
    resume : bool
        With `out`: keep its rows and analyse only the files not in it yet.
    progress : bool
        Show a progress bar on standard error when it is a terminal.
    workers : int or None
        With `client` None: the local cluster's worker processes (default: one per core,
        at most one per file).

    Returns
    -------
    pandas.DataFrame
        One row per file, in the order given: ``file``, ``bpm``, ``confidence``, ``corr``,
        ``sd`` (as :func:`kadro.tempo` with ``candidates=1``), the columns the options
        add, and ``error``: None, or why the file gave no answer (its other columns then
        empty).

    Raises
    ------
    FileNotFoundError
        A single path given that does not exist (in a list, such a path is a row with
        its error).
    ValueError
        An unknown method, `resume` without `out`, an `out` of another format, or a CSV
        `out` to resume whose columns are not this scan's.
    ImportError
        A Parquet `out` without a Parquet engine for pandas.

    Examples
    --------
    >>> df = kadro.scan("~/Music", out="tempos.csv")                     # doctest: +SKIP
    >>> from distributed import Client                                   # doctest: +SKIP
    >>> df = kadro.scan("/shared/music", client=Client("tcp://head:8786"),  # doctest: +SKIP
    ...                 out="tempos.csv", resume=True)
    """
    from . import _engine
    if str(method) not in _engine.tempo_methods():
        raise ValueError(f"unknown method {method!r} (known: {', '.join(_engine.tempo_methods())})")
    if resume and out is None:
        raise ValueError("resume needs out: the file whose rows are kept")
    if isinstance(paths_or_directory, (str, bytes, os.PathLike)):
        given = os.path.expanduser(os.fsdecode(os.fspath(paths_or_directory)))
        if not os.path.exists(given):
            raise FileNotFoundError(2, "No such file or directory", given)
        paths_or_directory = given
    files = audio_files(paths_or_directory)
    names = columns(bool(beats), bool(loop))
    options = {"method": str(method), "beats": bool(beats), "loop": bool(loop),
               "min_bpm": None if min_bpm is None else float(min_bpm),
               "max_bpm": None if max_bpm is None else float(max_bpm)}
    output = _Output(os.fspath(out), names, resume) if out is not None else None
    rows: Dict[str, Dict] = {}
    if output is not None:
        rows.update((row["file"], row) for row in output.previous)
    pending = list(dict.fromkeys(f for f in files if f not in rows))
    own_cluster = None
    bar = _Progress(len(pending), progress)
    try:
        if pending:
            if client is None:
                own_cluster, client = _local_client(workers, len(pending))
            for row in _run(client, pending, options):
                rows[row["file"]] = row
                if output is not None:
                    output.write(row)
                bar.step()
    finally:
        bar.close()
        if output is not None:
            output.close()
        if own_cluster is not None:
            client.close()
            own_cluster.close()
    return _frame([rows[f] for f in files], names)


def _local_client(workers: Optional[int], files: int):
    from distributed import Client, LocalCluster
    count = workers if workers is not None else (os.cpu_count() or 1)
    count = max(1, min(int(count), files))
    cluster = LocalCluster(n_workers=count, threads_per_worker=1, processes=True,
                           dashboard_address=":0", silence_logs=40)
    return cluster, Client(cluster, set_as_default=False)


def _threads(client) -> int:
    try:
        return max(1, sum(client.nthreads().values()))
    except Exception:
        return 1


def _run(client, files: List[str], options: Dict):
    """The rows of `files` as they arrive, at most a few tasks per worker thread queued."""
    from distributed import as_completed
    limit = _IN_FLIGHT_PER_THREAD * _threads(client)
    queue = iter(files)
    submitted = {}

    def submit(path):
        future = client.submit(analyse_file, path, options, pure=False)
        submitted[future.key] = path
        return future

    first = [submit(path) for _, path in zip(range(limit), queue)]
    finished = as_completed(first)
    for future in finished:
        path = submitted.pop(future.key)
        try:
            row = future.result()
        except Exception as error:  # the worker died or the task was lost
            row = {"file": path, "error": f"task failed: {_message(error)}"}
        future.release()
        nxt = next(queue, None)
        if nxt is not None:
            finished.add(submit(nxt))
        yield row
