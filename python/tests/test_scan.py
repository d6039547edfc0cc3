# SPDX-License-Identifier: GPL-3.0-or-later
"""kadro.scan on a LocalCluster of two worker processes: a folder of good and bad files,
each good one the command line's answer, the bad one its error; `out` in each format,
`resume`, and `python3 -m kadro scan`."""

import io
import json
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import kadro
from conftest import cli_json, click_track, groove, write_wav

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", silence_logs=40)
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


@pytest.fixture(scope="module")
def library(tmp_path_factory):
    """A folder with audio at three tempos (one in a subfolder), a file that is not audio
    under an audio name, one too short, and a text file that is no audio at all."""
    root = tmp_path_factory.mktemp("library")
    (root / "sub").mkdir()
    write_wav(root / "b groove 97.wav", groove(97, 12))
    write_wav(root / "a click 120.wav", click_track(120, 12))
    write_wav(root / "sub" / "c groove 140.WAV", groove(140, 12, seed=3))
    write_wav(root / "d short.wav", click_track(120, 1))
    (root / "broken.mp3").write_bytes(np.random.default_rng(3).bytes(4000))
    (root / "notes.txt").write_text("not audio")
    return root


def files_of(root):
    return [str(root / name) for name in
            ("a click 120.wav", "b groove 97.wav", "broken.mp3", "d short.wav",
             os.path.join("sub", "c groove 140.WAV"))]


def expected_rows(files, *options):
    """What `kadro bpm --json --method tempogram --candidates 1` says of each file."""
    rows = []
    for record in cli_json("bpm", "--method", "tempogram", "--candidates", "1", *options,
                           *files):
        rows.append({"file": record["file"], "bpm": record.get("bpm"),
                     "confidence": record.get("confidence"), "corr": record.get("corr"),
                     "sd": record.get("sd"), "error": record.get("error")})
    return rows


def rows_of(frame, names=("file", "bpm", "confidence", "corr", "sd", "error")):
    rows = frame[list(names)].astype(object).where(frame[list(names)].notna(), None)
    return rows.to_dict("records")


@pytest.fixture(scope="module")
def scanned(client, library):
    return kadro.scan(library, client=client, progress=False)


def test_a_folder_gives_a_row_per_audio_file_each_the_command_lines(scanned, library):
    files = files_of(library)
    assert list(scanned.columns) == ["file", "bpm", "confidence", "corr", "sd", "error"]
    assert scanned["file"].tolist() == files
    assert rows_of(scanned) == expected_rows(files)
    errors = dict(zip(scanned["file"], scanned["error"]))
    assert "could not be opened as media" in errors[files[2]]
    assert errors[files[3]].startswith("Audio too short")
    assert scanned["bpm"].dtype == np.float64
    # The good files' tempos, or an octave of them.
    good = scanned[scanned["error"].isna()]
    octaves = np.log2(good["bpm"].to_numpy() / [120, 97, 140])
    assert np.abs(octaves - np.round(octaves)).max() < 0.02


def test_files_come_back_in_the_order_given_and_a_missing_one_is_a_row(client, library):
    files = files_of(library)[::-1] + [str(library / "missing.wav")]
    frame = kadro.scan(files, client=client, progress=False)
    assert frame["file"].tolist() == files
    assert rows_of(frame) == expected_rows(files)
    assert frame["error"].iloc[-1] == "Audio file not found"


@pytest.mark.parametrize("suffix", [".csv", ".jsonl"])
def test_out_holds_every_row_and_resume_analyses_only_the_new_files(client, library,
                                                                    tmp_path, suffix,
                                                                    scanned):
    files = files_of(library)
    out = tmp_path / ("tempos" + suffix)
    first = kadro.scan(files[:2], client=client, out=out, progress=False)
    # Written as they arrive: in any order.
    assert by_file(read_out(out)) == by_file(first)
    # A row that no analysis gives: kept by a resumed scan, which never redoes its file.
    sentinel = read_out(out)
    sentinel.loc[sentinel["file"] == files[0], "bpm"] = 999.5
    write_out(sentinel, out)
    resumed = kadro.scan(library, client=client, out=out, resume=True, progress=False)
    assert resumed["file"].tolist() == files
    assert resumed["bpm"].iloc[0] == 999.5
    expected = rows_of(scanned)
    expected[0]["bpm"] = 999.5
    assert rows_of(resumed) == expected
    assert by_file(read_out(out)) == sorted(expected, key=lambda r: r["file"])


def by_file(frame):
    return sorted(rows_of(frame), key=lambda r: r["file"])


def read_out(path):
    if path.suffix == ".csv":
        return pd.read_csv(path, keep_default_na=False, na_values=[""], float_precision="round_trip")
    return pd.read_json(path, lines=True, precise_float=True)


def write_out(frame, path):
    if path.suffix == ".csv":
        frame.to_csv(path, index=False)
    else:
        frame.to_json(path, orient="records", lines=True)


def test_parquet_is_written_where_an_engine_is_installed(client, library, tmp_path):
    out = tmp_path / "tempos.parquet"
    try:
        pd.io.parquet.get_engine("auto")
    except ImportError:
        with pytest.raises(ImportError, match="Parquet engine"):
            kadro.scan(library, client=client, out=out, progress=False)
        assert not out.exists()
        return
    frame = kadro.scan(library, client=client, out=out, progress=False)
    assert rows_of(pd.read_parquet(out)) == rows_of(frame)


def test_parquet_is_written_at_the_end_and_resumed(client, library, tmp_path, monkeypatch,
                                                   scanned):
    # A stand-in Parquet engine that keeps the frame as a pickle: the rows the scan hands
    # it, and the rows it reads back to resume.
    monkeypatch.setattr(pd.io.parquet, "get_engine", lambda engine: object())
    monkeypatch.setattr(pd.DataFrame, "to_parquet",
                        lambda frame, path, index=True: frame.to_pickle(path))
    monkeypatch.setattr(pd, "read_parquet", pd.read_pickle)
    out = tmp_path / "tempos.parquet"
    files = files_of(library)
    kadro.scan(files[:3], client=client, out=out, progress=False)
    assert by_file(pd.read_pickle(out)) == sorted(rows_of(scanned)[:3], key=lambda r: r["file"])
    resumed = kadro.scan(library, client=client, out=out, resume=True, progress=False)
    assert rows_of(resumed) == rows_of(scanned)
    assert by_file(pd.read_pickle(out)) == by_file(scanned)


def test_beats_and_loops_add_their_columns(client, library):
    files = files_of(library)[:3]
    frame = kadro.scan(files, client=client, beats=True, loop=True, progress=False)
    assert list(frame.columns) == ["file", "bpm", "confidence", "corr", "sd", "bars", "beats",
                                   "beats_per_bar", "beat_times", "error"]
    for row in frame.itertuples():
        if row.error is not None:
            assert pd.isna(row.beats) and row.beat_times is None
            continue
        tracked = kadro.beats(row.file)
        assert row.beats == len(tracked) and row.beat_times == tracked.times.tolist()
        assert row.bpm == kadro.tempo(row.file, loop=True).bpm


def test_bad_calls_raise_before_any_work(client, library, tmp_path):
    other_columns = tmp_path / "tempos.csv"
    other_columns.write_text("file,bpm,confidence,corr,sd,error\n")
    for call, exception, message in [
        (lambda: kadro.scan(library / "nowhere", client=client), FileNotFoundError, "nowhere"),
        (lambda: kadro.scan(library, client=client, method="spectral"), ValueError, "unknown"),
        (lambda: kadro.scan(library, client=client, resume=True), ValueError, "needs out"),
        (lambda: kadro.scan(library, client=client, out=tmp_path / "x.xlsx"), ValueError,
         ".csv"),
        (lambda: kadro.scan(library, client=client, out=other_columns, resume=True,
                            beats=True), ValueError, "are not this scan's"),
    ]:
        with pytest.raises(exception, match=message):
            call()
    assert other_columns.read_text() == "file,bpm,confidence,corr,sd,error\n"


def test_the_shell_command_scans_on_a_given_scheduler(client, library, tmp_path, scanned):
    out = tmp_path / "results.csv"
    address = client.scheduler.address
    done = subprocess.run([sys.executable, "-m", "kadro", "scan", str(library),
                           "--scheduler", address, "--out", str(out)],
                          capture_output=True, text=True, timeout=100, check=False)
    assert done.returncode == 1, done.stderr  # two of the files fail
    assert "5 files, 2 failed" in done.stderr
    assert by_file(read_out(out)) == by_file(scanned)
    usage = subprocess.run([sys.executable, "-m", "kadro", "scan"], capture_output=True,
                           text=True, timeout=60, check=False)
    assert usage.returncode == 2 and "usage" in usage.stderr


def test_rows_cross_to_the_workers_and_back_as_plain_values(client, library):
    path = files_of(library)[0]
    row = client.submit(kadro._scan.analyse_file, path,
                        {"method": "windowed", "beats": False, "loop": False,
                         "min_bpm": None, "max_bpm": None}, pure=False).result()
    assert row == {"file": path, "error": None, **{
        k: v for k, v in json.loads(json.dumps(row)).items() if k not in ("file", "error")}}
    assert row["bpm"] == kadro.tempo(path, method="windowed").bpm


def test_without_a_client_a_local_cluster_is_started_and_closed(client, library, scanned):
    files = files_of(library)[:2]
    frame = kadro.scan(files, workers=1, progress=False)
    assert rows_of(frame) == rows_of(scanned)[:2]
    # The scan's own cluster is gone, and it never took the caller's default client.
    assert distributed.default_client() is client
    assert client.submit(sum, [1, 2]).result() == 3


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_a_terminal_shows_a_progress_line_without_tqdm(client, library, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    kadro.scan(library, client=client)
    shown = terminal.getvalue()
    assert "kadro scan [" in shown and "5/5 files" in shown and shown.endswith("\n")
    quiet = Terminal()
    monkeypatch.setattr(sys, "stderr", quiet)
    kadro.scan(library, client=client, progress=False)
    assert quiet.getvalue() == ""
