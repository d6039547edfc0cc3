# SPDX-License-Identifier: GPL-3.0-or-later
"""kadro.tempo, kadro.beats and kadro.onsets: the command line's answers for a path, the
same answers for the samples of that file, every field, and the errors."""

import ast
import errno
import inspect
import multiprocessing
import os
import pickle
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import kadro
from conftest import RATE, cli_json, read_wav, shared_clips, tuning_clips

# (kadro.tempo keywords, the matching `kadro bpm` options)
TEMPO_CASES = [
    ({}, ["--method", "tempogram"]),
    ({"method": "windowed"}, ["--method", "windowed"]),
    ({"candidates": 4}, ["--method", "tempogram", "--candidates", "4"]),
    ({"method": "windowed", "candidates": 3}, ["--method", "windowed", "--candidates", "3"]),
    ({"min_bpm": 150, "max_bpm": 300, "candidates": 2},
     ["--method", "tempogram", "--min-bpm", "150", "--max-bpm", "300", "--candidates", "2"]),
    ({"method": "windowed", "min_bpm": 40, "max_bpm": 80},
     ["--method", "windowed", "--min-bpm", "40", "--max-bpm", "80"]),
    ({"loop": True}, ["--method", "tempogram", "--loop"]),
]


def expected_tempo(record):
    """A `kadro bpm --json` record as the fields of a TempoResult."""
    candidates = [(a["bpm"], a["score"], a.get("relation")) for a in record.get("alternatives", [])]
    return {"bpm": record["bpm"], "corr": record["corr"], "sd": record["sd"],
            "confidence": record.get("confidence"), "candidates": candidates,
            "bars": record.get("bars")}


def tempo_fields(result):
    return {"bpm": result.bpm, "corr": result.corr, "sd": result.sd,
            "confidence": result.confidence, "candidates": result.candidates,
            "bars": result.bars}


@pytest.mark.parametrize("keywords, options", TEMPO_CASES)
def test_tempo_of_a_path_is_the_command_lines(clips, keywords, options):
    paths = [clips["click120"], clips["groove97"], clips["loop4bars"], clips["stereo44k"]]
    records = cli_json("bpm", *options, *paths)
    assert [r["file"] for r in records] == [str(p) for p in paths]
    for path, record in zip(paths, records):
        assert tempo_fields(kadro.tempo(path, **keywords)) == expected_tempo(record), path
        assert kadro.tempo(str(path), **keywords) == kadro.tempo(path, **keywords)


@pytest.mark.parametrize("method", ["tempogram", "windowed"])
@pytest.mark.parametrize("collection", [shared_clips, tuning_clips])
def test_tempo_of_the_shared_clips_is_the_command_lines(collection, method):
    paths = collection()
    records = cli_json("bpm", "--method", method, "--candidates", "3", *paths)
    assert len(records) == len(paths)
    for path, record in zip(paths, records):
        assert tempo_fields(kadro.tempo(path, method=method, candidates=3)) == \
            expected_tempo(record), path


def test_beats_and_onsets_of_the_shared_clips_are_the_command_lines():
    for path in shared_clips(limit=3):
        check_beats(path, {}, [])
        check_onsets(path)


def check_beats(path, keywords, options):
    records = cli_json("beats", *options, path)
    result = kadro.beats(path, **keywords)
    assert result.times.tolist() == [r["time"] for r in records]
    assert result.confidence.tolist() == [r["confidence"] for r in records]
    assert result.magnitude.tolist() == [r["magnitude"] for r in records]
    told = [r["downbeat"] for r in records]
    if result.beats_per_bar is None:
        assert set(told) <= {None}
        assert not result.downbeats.any() and not result.positions.any()
    else:
        assert result.downbeats.tolist() == told
    return result


def check_onsets(path):
    records = cli_json("onsets", path)
    result = kadro.onsets(path)
    assert result.times.tolist() == [r["time"] for r in records]
    assert result.strength.tolist() == [r["magnitude"] for r in records]
    assert result.frames.tolist() == [r["index"] for r in records]
    return result


@pytest.mark.parametrize("keywords, options", [
    ({}, []),
    ({"bpm": 60}, ["--bpm", "60"]),
    ({"min_bpm": 40, "max_bpm": 80}, ["--min-bpm", "40", "--max-bpm", "80"]),
])
@pytest.mark.parametrize("clip", ["click120", "groove97", "stereo44k"])
def test_beats_of_a_path_are_the_command_lines(clips, clip, keywords, options):
    result = check_beats(clips[clip], keywords, options)
    assert len(result) > 10


@pytest.mark.parametrize("clip", ["click120", "groove97", "stereo44k"])
def test_onsets_of_a_path_are_the_command_lines(clips, clip):
    assert len(check_onsets(clips[clip])) > 10


def test_every_field_has_its_type_and_range(clips):
    t = kadro.tempo(clips["click120"], candidates=5)
    assert isinstance(t.bpm, float) and abs(t.bpm - 120) < 1.2
    assert 0 <= t.confidence <= 1 and 0 <= t.corr <= 1 and t.sd >= 0
    assert t.candidates[0] == (t.bpm, 1.0, "1")
    assert all(isinstance(c, tuple) and len(c) == 3 for c in t.candidates)
    assert {c[2] for c in t.candidates[1:]} & {"2", "1/2", "3/2", "2/3", "3", "1/3"}
    assert t.bars is None and t.loop_seconds is None
    plain = kadro.tempo(clips["click120"])
    assert plain.confidence is None and plain.candidates == []
    assert 150 <= kadro.tempo(clips["click120"], min_bpm=150, max_bpm=300).bpm <= 300

    # 10 s at 96 BPM: four bars, eight at the octave above.
    for keywords, bars in [({"min_bpm": 60, "max_bpm": 120}, 4), ({"min_bpm": 150}, 8)]:
        loop = kadro.tempo(clips["loop4bars"], loop=True, **keywords)
        assert loop.loop_seconds == pytest.approx(10.0, abs=1e-3)
        assert loop.bars == bars, keywords

    b = kadro.beats(clips["click120"])
    n = len(b)
    for name, dtype in [("times", np.float64), ("confidence", np.float64),
                        ("magnitude", np.float64), ("downbeats", np.bool_)]:
        array = getattr(b, name)
        assert array.dtype == dtype and array.shape == (n,), name
    assert np.issubdtype(b.positions.dtype, np.integer) and b.positions.shape == (n,)
    assert np.all(np.diff(b.times) > 0)
    assert np.median(np.diff(b.times)) == pytest.approx(0.5, rel=0.01)
    assert abs(b.bpm - 120) < 1.2
    assert ((b.confidence >= 0) & (b.confidence <= 1)).all()
    assert b.beats_per_bar in (3, 4)
    assert (b.downbeats == (b.positions == 1)).all()
    assert set(b.positions.tolist()) == set(range(1, b.beats_per_bar + 1))

    o = kadro.onsets(clips["click120"])
    assert o.times.dtype == np.float64 and o.strength.dtype == np.float64
    assert o.frames.dtype == np.int64 and np.all(np.diff(o.frames) > 0)
    assert o.times == pytest.approx(o.frames * 200 / RATE, abs=0.2)


def samples_of(path):
    samples, rate = read_wav(path)
    return samples, rate


@pytest.mark.parametrize("clip", ["click120", "groove97"])
def test_samples_at_the_analysis_rate_give_the_files_answers(clips, clip):
    samples, rate = samples_of(clips[clip])
    assert rate == RATE
    path = clips[clip]
    for keywords in ({}, {"method": "windowed", "candidates": 3}):
        assert kadro.tempo(samples, rate, **keywords) == kadro.tempo(path, **keywords)
    for analysis in (kadro.beats, kadro.onsets):
        from_samples, from_file = analysis(samples, rate), analysis(path)
        for name in vars(from_file):
            assert np.array_equal(getattr(from_samples, name), getattr(from_file, name)), name


def test_samples_in_any_form_give_one_answer(clips):
    samples, rate = samples_of(clips["groove97"])
    reference = kadro.tempo(samples, rate, candidates=2)
    same = [
        samples.astype(np.float64),
        samples[:, np.newaxis],
        np.stack([samples, samples], axis=1),
        np.asfortranarray(np.stack([samples, samples], axis=1)),
        samples[::-1].copy()[::-1],
        list(samples[: RATE * 12]),
    ]
    for i, form in enumerate(same[:-1]):
        assert kadro.tempo(form, rate, candidates=2) == reference, i
    assert kadro.tempo(same[-1], float(rate)).bpm == pytest.approx(reference.bpm, rel=0.01)


def test_stereo_and_other_rates_are_mixed_down_and_resampled_as_the_loader_does(clips):
    samples, rate = samples_of(clips["stereo44k"])
    assert rate == 44100 and samples.shape[1] == 2
    from_file = kadro.tempo(clips["stereo44k"], candidates=1)
    from_samples = kadro.tempo(samples, rate, candidates=1)
    assert from_samples.bpm == pytest.approx(from_file.bpm, rel=0.005)
    assert from_samples.bpm == pytest.approx(105, rel=0.02)
    assert kadro.beats(samples, rate).times == pytest.approx(
        kadro.beats(clips["stereo44k"]).times, abs=0.012)


ERROR_CASES = [
    # (clip, exception, its engine message or a part of it)
    ("short", kadro.AudioError, "Audio too short: 0.5 seconds"),
    ("silence", kadro.AudioError, "No tempo detected in audio."),
    ("garbage", kadro.AudioError, "could not be opened as media"),
]


@pytest.mark.parametrize("clip, exception, message", ERROR_CASES)
def test_a_file_that_gives_no_tempo_raises_the_command_lines_error(clips, clip, exception,
                                                                   message):
    path = str(clips[clip])
    record, = cli_json("bpm", "--method", "tempogram", path)
    with pytest.raises(exception) as raised:
        kadro.tempo(path)
    assert raised.value.message == record["error"]
    assert message in raised.value.message
    assert raised.value.path == path and str(raised.value).startswith(path + ": ")


def test_a_missing_file_is_file_not_found(tmp_path):
    missing = tmp_path / "no such file.mp3"
    for analysis in (kadro.tempo, kadro.beats, kadro.onsets):
        with pytest.raises(FileNotFoundError) as raised:
            analysis(missing)
        assert raised.value.errno == errno.ENOENT
        assert raised.value.filename == str(missing)
        assert "Audio file not found" in str(raised.value)


def test_garbage_fails_every_analysis_and_nothing_is_found_in_silence(clips):
    for analysis in (kadro.beats, kadro.onsets):
        with pytest.raises(kadro.AudioError, match="could not be opened as media"):
            analysis(clips["garbage"])
        assert len(analysis(clips["silence"])) == 0
        assert len(analysis(clips["short"])) == 0
    assert kadro.beats(clips["silence"]).bpm is None


def test_too_short_and_silent_samples_raise_as_their_files_do():
    with pytest.raises(kadro.AudioError, match="Audio too short") as raised:
        kadro.tempo(np.zeros(RATE, np.float32), RATE)
    assert raised.value.kind == "tooShort" and raised.value.path is None
    with pytest.raises(kadro.AudioError, match="No tempo detected") as raised:
        kadro.tempo(np.zeros(RATE * 10, np.float32), RATE)
    assert raised.value.kind == "noResult"


GOOD = np.zeros(RATE * 10, np.float32)
BAD_INPUT_CASES = [
    # (source, sr, keywords, exception, a part of its message)
    (GOOD, None, {}, ValueError, "sr is required"),
    (GOOD, "fast", {}, TypeError, "sr must be a number"),
    (GOOD, 22050.5, {}, ValueError, "not a whole number of hertz"),
    (GOOD, 500, {}, ValueError, "not a whole number of hertz within"),
    (np.zeros(0, np.float32), RATE, {}, ValueError, "no samples"),
    (np.zeros((2, RATE * 10), np.float32), RATE, {}, ValueError, "(frames, channels)"),
    (np.zeros((4, 4, 4), np.float32), RATE, {}, ValueError, "expected (frames,)"),
    (np.zeros(RATE, np.int16), RATE, {}, ValueError, "float32 or float64, not int16"),
    (np.array([0.0, np.nan] * RATE, np.float32), RATE, {}, ValueError, "NaN"),
    (np.array([0.0, np.inf] * RATE), RATE, {}, ValueError, "NaN or infinity"),
    (GOOD, RATE, {"method": "spectral"}, ValueError, "unknown method 'spectral'"),
    (GOOD, RATE, {"min_bpm": 130, "max_bpm": 110}, ValueError, ""),
    (GOOD, RATE, {"min_bpm": 100, "max_bpm": 150}, ValueError, "octave"),
    (GOOD, RATE, {"min_bpm": float("nan")}, ValueError, "finite"),
    (GOOD, RATE, {"candidates": 21}, ValueError, "at most 20 candidates"),
    (GOOD, RATE, {"candidates": -1}, ValueError, "0 or more"),
]


@pytest.mark.parametrize("source, sr, keywords, exception, message", BAD_INPUT_CASES)
def test_bad_input_raises_before_any_analysis(source, sr, keywords, exception, message):
    with pytest.raises(exception) as raised:
        kadro.tempo(source, sr, **keywords)
    assert message in str(raised.value)


def test_bad_options_of_beats_and_a_rate_with_a_path_raise(clips):
    for call, message in [
        (lambda: kadro.beats(GOOD, RATE, bpm=0), "tempo"),
        (lambda: kadro.beats(GOOD, RATE, min_bpm=100, max_bpm=150), "octave"),
        (lambda: kadro.onsets(np.zeros(3), 0), "whole number of hertz"),
        (lambda: kadro.tempo(clips["click120"], RATE), "sr is for samples"),
    ]:
        with pytest.raises(ValueError, match=message):
            call()


def test_results_and_errors_survive_pickling(clips):
    tempo = kadro.tempo(clips["loop4bars"], candidates=3, loop=True)
    assert pickle.loads(pickle.dumps(tempo)) == tempo
    for result in (kadro.beats(clips["click120"]), kadro.onsets(clips["click120"])):
        copy = pickle.loads(pickle.dumps(result))
        assert type(copy) is type(result)
        for name, value in vars(result).items():
            assert np.array_equal(getattr(copy, name), value), name
    error = kadro.AudioError("Audio too short", "/x.wav", "tooShort")
    copy = pickle.loads(pickle.dumps(error))
    assert (copy.message, copy.path, copy.kind, str(copy)) == (
        error.message, error.path, error.kind, str(error))


def test_paths_of_every_kind_are_taken(clips, tmp_path):
    target = clips["click120"]
    link = tmp_path / "ünïcode clip [bpm=120].wav"
    os.symlink(target, link)
    expected = kadro.tempo(target)
    for form in (str(link), link, os.fsencode(link), Path(os.path.relpath(link))):
        assert kadro.tempo(form) == expected


def test_help_reads_like_a_reference():
    for function in (kadro.tempo, kadro.beats, kadro.onsets, kadro.scan):
        doc = function.__doc__
        for section in ("Parameters\n    ----------", "Returns\n    -------"):
            assert section in doc, (function.__name__, section)
    for cls in (kadro.Stream, kadro.LiveTracker, kadro.TempoResult, kadro.BeatsResult):
        assert cls.__doc__ and ("Parameters" in cls.__doc__ or "Attributes" in cls.__doc__)
    assert kadro.__version__.count(".") == 2


@pytest.mark.parametrize("analysis", [kadro.tempo, kadro.beats, kadro.onsets])
def test_the_engine_works_with_the_interpreters_lock_released(clips, analysis):
    # With the switch interval out of reach, the main thread gets the lock back from the
    # analysing thread only when that thread lets it go: inside the engine (its work
    # is not done yet) or when it has finished (it is).
    done = []
    started = threading.Event()

    def work():
        started.set()
        analysis(clips["groove97"])
        done.append(True)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=work)
        thread.start()
        started.wait()
        finished_while_held = bool(done)
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert done and not finished_while_held


def test_a_forked_child_analyses_after_its_parent(clips):
    # The child inherits the parent's analysis thread state but not its threads.
    expected = kadro.tempo(clips["click120"])
    context = multiprocessing.get_context("fork")
    with context.Pool(1) as pool:
        assert pool.apply_async(kadro.tempo, (clips["click120"],)).get(timeout=60) == expected


def test_the_stub_declares_every_public_name():
    stub = ast.parse((Path(kadro.__file__).parent / "__init__.pyi").read_text())
    declared = {node.name for node in stub.body if isinstance(node, (ast.ClassDef,
                                                                     ast.FunctionDef))}
    declared |= {target.id for node in stub.body if isinstance(node, ast.AnnAssign)
                 for target in [node.target]}
    assert set(kadro.__all__) <= declared
    for name in ("tempo", "beats", "onsets", "scan"):
        function = next(n for n in stub.body if getattr(n, "name", None) == name)
        stubbed = [a.arg for a in function.args.args + function.args.kwonlyargs]
        assert stubbed == list(inspect.signature(getattr(kadro, name)).parameters), name
