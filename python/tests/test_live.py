# SPDX-License-Identifier: GPL-3.0-or-later
"""kadro.Stream and kadro.LiveTracker on click tracks: the reports of `kadro stream`, the
predicted beats on the clicks, any block length and rate, and the errors."""

import pickle

import numpy as np
import pytest

import kadro
from conftest import RATE, cli_json, click_track, read_wav, write_wav

SECONDS = 20


@pytest.fixture(scope="module")
def click_file(tmp_path_factory):
    return write_wav(tmp_path_factory.mktemp("live") / "click120.wav", click_track(120, SECONDS))


def blocks(samples, size):
    return [samples[i:i + size] for i in range(0, len(samples), size)]


def streamed(stream, samples, size):
    reports = []
    for block in blocks(samples, size):
        reports += stream.process(block)
    return reports + stream.flush()


def as_record(report):
    """A report as `kadro stream --json` prints it: the absent numbers left out."""
    record = {"time": report.time, "status": report.status}
    record.update({name: getattr(report, name) for name in ("bpm", "sd", "corr")
                   if getattr(report, name) is not None})
    return record


@pytest.mark.parametrize("method, size, range_options", [
    ("windowed", 512, []),
    ("windowed", 1024, ["--min-bpm", "160", "--max-bpm", "320"]),
    ("tempogram", 512, []),
    ("tempogram", 300, ["--min-bpm", "40", "--max-bpm", "90"]),
])
def test_stream_reports_are_the_command_lines(click_file, method, size, range_options):
    samples, rate = read_wav(click_file)
    ends = dict(zip(range_options[::2], map(float, range_options[1::2])))
    stream = kadro.Stream(rate, method=method, block_size=size,
                          min_bpm=ends.get("--min-bpm"), max_bpm=ends.get("--max-bpm"))
    reports = streamed(stream, samples, size)
    expected = cli_json("stream", "--method", method, "--buffer-size", size, *range_options,
                        click_file)
    assert [as_record(r) for r in reports] == expected
    assert reports[0].status == "warmingUp"
    tempos = [r.bpm for r in reports if r.status == "normal"]
    assert len(tempos) >= 5
    low, high = ends.get("--min-bpm", 0), ends.get("--max-bpm", 1000)
    target = next(b for b in (120, 240, 60) if low <= b <= high)
    assert tempos[-1] == pytest.approx(target, rel=0.01)


def test_a_long_block_is_fed_in_pieces_and_reset_starts_over(click_file):
    samples, rate = read_wav(click_file)
    stream = kadro.Stream(rate, block_size=512)
    in_pieces = streamed(stream, samples, 512)
    assert stream.time == pytest.approx(len(samples) / RATE)
    stream.reset()
    assert stream.time == 0
    # 4096 is a whole number of pieces: the same blocks reach the follower.
    assert streamed(stream, samples, 4096) == in_pieces


@pytest.mark.parametrize("rate, stereo", [(44100, False), (48000, True), (16000, False)])
def test_other_rates_and_channels_are_resampled_and_mixed_down(rate, stereo):
    samples = click_track(120, SECONDS, rate)
    if stereo:
        samples = np.stack([samples, samples * 0.5], axis=1)
    stream = kadro.Stream(rate)
    reports = streamed(stream, samples, 1000)
    assert stream.time == pytest.approx(SECONDS, abs=0.05)
    tempos = [r.bpm for r in reports if r.status == "normal"]
    assert tempos and tempos[-1] == pytest.approx(120, rel=0.01)
    # A stream ended and reset resamples its next stream afresh.
    stream.reset()
    assert streamed(stream, samples, 1000) == reports


def tracked(tracker, samples, size):
    beats, updates = [], []
    for block in blocks(samples, size):
        update = tracker.process(block)
        beats += update.beats.tolist()
        updates.append(update)
    final = tracker.flush()
    return np.array(beats + final.beats.tolist()), updates, final


@pytest.mark.parametrize("rate, size, keywords", [
    (RATE, 512, {}),
    (RATE, 4096, {"method": "detection"}),
    (44100, 1024, {"method": "detection", "tempo_method": "tempogram"}),
    (48000, 256, {"method": "tracker"}),
])
def test_the_live_tracker_locks_and_predicts_the_clicks(rate, size, keywords):
    clicks = np.arange(0, SECONDS + 1, 0.5)
    tracker = kadro.LiveTracker(rate, **keywords)
    beats, updates, final = tracked(tracker, click_track(120, SECONDS, rate), size)
    states = [u.state for u in updates]
    assert states[0] in ("idle", "detecting") and not updates[0].locked
    assert final.locked and final.state == "synced"
    assert final.bpm == pytest.approx(120, rel=0.01) and 0 <= final.confidence <= 1
    assert final.tempo == pytest.approx(120, rel=0.01)
    # Locked within the first half, then a beat every half second, each on a click.
    assert len(beats) >= SECONDS // 2 * 2 - 4
    assert beats[0] < SECONDS / 2 + 1
    assert np.all(np.diff(beats) == pytest.approx(0.5, rel=0.01))
    misses = np.abs(beats[:, None] - clicks[None, :]).min(axis=1)
    assert misses.max() < 0.03
    for update in updates:
        assert update.locked == (update.state == "synced")
        assert (update.bpm is None) == (not update.locked)


def test_the_live_trackers_latency_moves_its_beats_earlier():
    samples = click_track(120, SECONDS)
    on_time, _, _ = tracked(kadro.LiveTracker(RATE), samples, 512)
    early, _, _ = tracked(kadro.LiveTracker(RATE, latency=0.1), samples, 512)
    assert len(early) >= len(on_time) - 1
    shifted = np.abs(early[:, None] - (on_time[None, :] - 0.1)).min(axis=1)
    assert np.median(shifted) < 0.005


def test_a_silent_stream_never_locks():
    tracker = kadro.LiveTracker(RATE)
    beats, updates, final = tracked(tracker, np.zeros(RATE * 12, np.float32), 2048)
    assert len(beats) == 0 and not final.locked
    stream = kadro.Stream(RATE)
    assert all(r.bpm is None for r in streamed(stream, np.zeros(RATE * 12, np.float32), 2048))


@pytest.mark.parametrize("make, exception, message", [
    (lambda: kadro.Stream(0), ValueError, "whole number of hertz"),
    (lambda: kadro.Stream(22050.5), ValueError, "whole number of hertz"),
    (lambda: kadro.Stream(None), ValueError, "sr is required"),
    (lambda: kadro.Stream(RATE, method="spectral"), ValueError, "unknown method"),
    (lambda: kadro.Stream(RATE, min_bpm=100, max_bpm=120), ValueError, "octave"),
    (lambda: kadro.LiveTracker(RATE, block_size=0), ValueError, "at least 1 sample"),
    (lambda: kadro.LiveTracker(RATE, method="windowed"), ValueError,
     "unknown beat-sync method 'windowed' \\(known: tracker, detection"),
    (lambda: kadro.LiveTracker(RATE, tempo_method="detection"), ValueError, "unknown method"),
    (lambda: kadro.LiveTracker(RATE, latency=float("inf")), ValueError, "finite"),
    (lambda: kadro.Stream(RATE).process(np.zeros((3, 3, 3))), ValueError, "expected"),
    (lambda: kadro.Stream(RATE).process(np.full(64, np.nan)), ValueError, "NaN"),
    (lambda: kadro.LiveTracker(RATE).process(np.zeros(64, np.int32)), ValueError, "float32"),
])
def test_bad_streams_and_blocks_raise(make, exception, message):
    with pytest.raises(exception, match=message):
        make()


def test_reports_survive_pickling(click_file):
    samples, rate = read_wav(click_file)
    reports = streamed(kadro.Stream(rate), samples, 2048)
    assert pickle.loads(pickle.dumps(reports)) == reports
    _, _, final = tracked(kadro.LiveTracker(rate), samples, 2048)
    copy = pickle.loads(pickle.dumps(final))
    assert copy._replace(beats=None) == final._replace(beats=None)
    assert np.array_equal(copy.beats, final.beats)
