# SPDX-License-Identifier: GPL-3.0-or-later
"""What the package's tests share: generated clips written as WAV files, the built
`kadro` command whose answers the package must give, and the shared clips when present."""

import json
import os
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

RATE = 22050


def click_track(bpm, seconds, rate=RATE, accent_every=4, seed=0):
    """Decaying noise clicks on every beat at `bpm`, the first of each bar louder, and a
    little steady noise under them, so that the audio is never digital silence."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    x = rng.normal(0.0, 0.002, n)
    length = int(0.03 * rate)
    envelope = np.exp(-np.arange(length) / (0.006 * rate))
    beat = 0
    while True:
        start = int(round(beat * 60.0 / bpm * rate))
        if start >= n:
            break
        level = 0.8 if beat % accent_every == 0 else 0.45
        end = min(n, start + length)
        x[start:end] += level * envelope[:end - start] * rng.uniform(-1, 1, end - start)
        beat += 1
    return x.astype(np.float32)


def groove(bpm, seconds, rate=RATE, seed=1):
    """Kick on the beats, snare on two and four, hi-hats on the eighths: a drum loop."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    t = np.arange(int(0.15 * rate)) / rate
    kick = np.sin(2 * np.pi * (50 + 80 * np.exp(-t / 0.03)) * t) * np.exp(-t / 0.12)
    snare = rng.uniform(-1, 1, t.size) * np.exp(-t / 0.05) * 0.5
    hat = rng.uniform(-1, 1, t.size) * np.exp(-t / 0.01) * 0.2
    x = rng.normal(0.0, 0.002, n)
    eighth = 30.0 / bpm
    for i in range(int(seconds / eighth) + 1):
        start = int(round(i * eighth * rate))
        parts = [hat]
        if i % 2 == 0:
            parts.append(kick)
        if i % 4 == 2:
            parts.append(snare)
        for part in parts:
            end = min(n, start + part.size)
            if end > start:
                x[start:end] += part[:end - start]
    return (0.6 * x / np.abs(x).max()).astype(np.float32)


def write_wav(path, samples, rate=RATE):
    """16-bit PCM WAV of float samples (frames,) or (frames, channels), -1 ... 1."""
    samples = np.asarray(samples)
    channels = 1 if samples.ndim == 1 else samples.shape[1]
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(str(path), "wb") as f:
        f.setnchannels(channels)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(pcm.tobytes())
    return Path(path)


def read_wav(path):
    """The samples of a 16-bit WAV as float32 (frames,) or (frames, channels), and the rate."""
    with wave.open(str(path), "rb") as f:
        channels, rate = f.getnchannels(), f.getframerate()
        pcm = np.frombuffer(f.readframes(f.getnframes()), dtype="<i2")
    samples = pcm.astype(np.float32) / 32768.0
    return (samples if channels == 1 else samples.reshape(-1, channels)), rate


def kadro_command():
    command = os.environ.get("KADRO_COMMAND")
    if not command or not os.path.exists(command):
        pytest.skip("the built kadro command is not known (KADRO_COMMAND; CTest sets it)")
    return command


def cli_json(*arguments):
    """The JSON lines that `kadro ARGUMENTS --json` prints; failed files are lines too."""
    done = subprocess.run([kadro_command(), *map(str, arguments), "--json"],
                          capture_output=True, text=True, check=False)
    if done.returncode not in (0, 1):
        raise AssertionError(f"kadro {' '.join(map(str, arguments))}: {done.stderr}")
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def shared_folder(name, variable=None):
    """A folder of ../shared beside the source tree; the test skips when it is absent."""
    if variable and os.environ.get(variable):
        folder = Path(os.environ[variable])
    else:
        source = Path(os.environ.get("KADRO_SOURCE_DIR", Path(__file__).parents[2]))
        folder = source.parent / "shared" / name
    if not folder.is_dir():
        pytest.skip(f"no shared clips at {folder}")
    return folder


def shared_clips(limit=None):
    """The annotated recordings of ../shared/_TestMedia, sorted."""
    folder = shared_folder("_TestMedia", "KADRO_TEST_MEDIA")
    clips = sorted(p for p in folder.rglob("*")
                   if p.suffix.lower() in (".mp3", ".wav", ".flac", ".ogg", ".m4a"))
    if not clips:
        pytest.skip(f"no clips in {folder}")
    return clips[:limit] if limit else clips


def tuning_clips(every=10):
    """Every `every`-th generated accompaniment clip of ../shared/tuning, sorted."""
    folder = shared_folder("tuning")
    clips = sorted(folder.glob("*.mp3"))
    if not clips:
        pytest.skip(f"no clips in {folder}")
    return clips[::every]


@pytest.fixture(scope="session")
def clips(tmp_path_factory):
    """Generated clips: name -> path. Tempos 120 and 97 BPM; a 44.1 kHz stereo one; a
    loop of exactly four bars (10 s at 96 BPM); and the faulty ones (too short, silent, not audio)."""
    folder = tmp_path_factory.mktemp("clips")
    made = {
        "click120": write_wav(folder / "click120.wav", click_track(120, 14)),
        "groove97": write_wav(folder / "groove97.wav", groove(97, 16)),
        "loop4bars": write_wav(folder / "loop4bars.wav", groove(96, 10.0)),
        "stereo44k": write_wav(folder / "stereo44k.wav",
                               np.stack([groove(105, 14, 44100), click_track(105, 14, 44100)],
                                        axis=1), 44100),
        "short": write_wav(folder / "short.wav", click_track(120, 0.5)),
        "silence": write_wav(folder / "silence.wav", np.zeros(10 * RATE, np.float32)),
    }
    garbage = folder / "garbage.wav"
    garbage.write_bytes(np.random.default_rng(7).bytes(6000))
    made["garbage"] = garbage
    return made
