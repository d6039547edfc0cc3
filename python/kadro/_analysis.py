# SPDX-License-Identifier: GPL-3.0-or-later
"""Tempo, beats and onsets of a whole recording: a file or samples in memory."""

import os
from dataclasses import dataclass, field
from typing import List, Optional, Tuple, Union

import numpy as np

from . import _engine
from ._errors import translated

__all__ = ["TempoResult", "BeatsResult", "OnsetsResult", "tempo", "beats", "onsets"]

Source = Union[str, "os.PathLike[str]", np.ndarray]

# The analyses take mono audio at this rate; other rates are resampled to it.
ANALYSIS_RATE = 22050

# More channels than this in a 2-D array are taken for an array the wrong way round.
_MOST_CHANNELS = 16


@dataclass(frozen=True)
class TempoResult:
    """The tempo of a recording (see :func:`kadro.tempo`).

    Attributes
    ----------
    bpm : float
        The tempo, beats per minute; within ``[min_bpm, max_bpm]`` when a range is given.
    confidence : float or None
        0 ... 1: the chance that `bpm` is within 4 % of the tempo a listener counts
        (calibrated on annotated clips); None unless ``candidates`` >= 1.
    corr : float
        0 ... 1, higher is surer. Windowed: the normalised autocorrelation of the onsets
        at the beat period; tempogram: 1 minus the share of the strongest rival tempo.
    sd : float
        BPM: the spread of the reports (windowed) or windows (tempogram) behind `bpm`.
    candidates : list of (float, float, str or None)
        ``(bpm, score, relation)`` of the strongest distinct tempos with evidence, the
        answer first; `score` (0 ... 1) is the evidence as a share of the strongest's,
        `relation` the ratio to the answer (``"1"``, ``"2"``, ``"1/2"``, ``"3/2"``,
        ``"2/3"``, ``"3"``, ``"1/3"``) or None. Empty unless ``candidates`` >= 1.
    bars : int or None
        With ``loop=True``: the whole 4/4 bars the loop holds at `bpm`, or None when it
        holds no whole number of them (within 2 %).
    loop_seconds : float or None
        With ``loop=True``: the loop's length in seconds.
    """

    bpm: float
    confidence: Optional[float]
    corr: float
    sd: float
    candidates: List[Tuple[float, float, Optional[str]]] = field(default_factory=list)
    bars: Optional[int] = None
    loop_seconds: Optional[float] = None


@dataclass(frozen=True, eq=False)
class BeatsResult:
    """Every beat of a recording (see :func:`kadro.beats`).

    Attributes
    ----------
    times : np.ndarray [shape=(n,), dtype=float64]
        Seconds from the start of the recording, ascending.
    confidence : np.ndarray [shape=(n,), dtype=float64]
        0 ... 1: the onset strength at each beat against that of the strong beats.
    magnitude : np.ndarray [shape=(n,), dtype=float64]
        The onset strength at each beat, unnormalised.
    downbeats : np.ndarray [shape=(n,), dtype=bool]
        True on the first beat of each bar; all False when the bars cannot be told.
    positions : np.ndarray [shape=(n,), dtype=int]
        Each beat's place in its bar, 1 ... `beats_per_bar` (1 on a downbeat; the beats
        before the first downbeat end an incomplete bar); 0 when the bars cannot be told.
    bpm : float or None
        The tempo the beats were tracked at; None when no beat was found.
    beats_per_bar : int or None
        3 or 4 when the bars can be told, else None.
    """

    times: np.ndarray
    confidence: np.ndarray
    magnitude: np.ndarray
    downbeats: np.ndarray
    positions: np.ndarray
    bpm: Optional[float]
    beats_per_bar: Optional[int]

    def __len__(self) -> int:
        return len(self.times)


@dataclass(frozen=True, eq=False)
class OnsetsResult:
    """The onsets of a recording (see :func:`kadro.onsets`).

    Attributes
    ----------
    times : np.ndarray [shape=(n,), dtype=float64]
        Seconds from the start of the recording, ascending.
    strength : np.ndarray [shape=(n,), dtype=float64]
        The strength of each onset's spectral-flux peak.
    frames : np.ndarray [shape=(n,), dtype=int64]
        The analysis frame of each onset (200 samples at 22050 Hz each).
    """

    times: np.ndarray
    strength: np.ndarray
    frames: np.ndarray

    def __len__(self) -> int:
        return len(self.times)


def _is_path(source) -> bool:
    return isinstance(source, (str, bytes, os.PathLike))


def mono_samples(samples, sr) -> Tuple[np.ndarray, float]:
    """`samples` as contiguous mono float32 and `sr` as a float, or ValueError/TypeError."""
    if sr is None:
        raise ValueError("sr is required with samples: their rate in Hz")
    try:
        rate = float(sr)
    except (TypeError, ValueError):
        raise TypeError(f"sr must be a number of hertz, not {sr!r}") from None
    array = np.asarray(samples)
    if array.dtype not in (np.float32, np.float64):
        raise ValueError(
            f"samples must be float32 or float64, not {array.dtype} "
            "(scale integer samples to -1 ... 1 first)")
    if array.ndim == 2:
        if not 1 <= array.shape[1] <= _MOST_CHANNELS:
            raise ValueError(
                f"samples of shape {array.shape}: a 2-D array is (frames, channels) "
                f"with at most {_MOST_CHANNELS} channels (transpose a (channels, frames) array)")
        array = array.mean(axis=1, dtype=np.float64) if array.shape[1] > 1 else array[:, 0]
    elif array.ndim != 1:
        raise ValueError(f"samples of shape {array.shape}: expected (frames,) or (frames, channels)")
    if not np.isfinite(array).all():
        raise ValueError("samples contain NaN or infinity")
    return np.ascontiguousarray(array, dtype=np.float32), rate


def _run(source, sr, on_file, on_samples, *options):
    if _is_path(source):
        if sr is not None:
            raise ValueError("sr is for samples; a file is read at its own rate")
        path = os.fsdecode(os.fspath(source))
        try:
            return on_file(path, *options)
        except _engine.AnalysisFailure as failure:
            raise translated(failure, path) from None
    samples, rate = mono_samples(source, sr)
    try:
        return on_samples(samples, rate, *options)
    except _engine.AnalysisFailure as failure:
        raise translated(failure, None) from None


def _bpm(value, name) -> Optional[float]:
    if value is None:
        return None
    value = float(value)
    if not np.isfinite(value):
        raise ValueError(f"{name} must be a finite number of BPM, not {value}")
    return value


def tempo(source: Source, sr: Optional[float] = None, *, method: str = "tempogram",
          min_bpm: Optional[float] = None, max_bpm: Optional[float] = None,
          candidates: int = 0, loop: bool = False) -> TempoResult:
    """Estimate the tempo of a whole recording.

    The same analysis as ``kadro bpm``: a path gives the numbers that
    ``kadro bpm --json --method METHOD`` prints for it.

    Parameters
    ----------
    source : str, os.PathLike or np.ndarray [shape=(n,) or (n, channels)]
        An audio file (anything FFmpeg decodes), or samples (float32 or float64, -1 ... 1;
        several channels are mixed down).
    sr : number > 0 or None
        The samples' rate in Hz, a whole number within 1000 ... 768000; they are resampled
        to 22050 Hz as a file is. Must be None for a file.
    method : {"tempogram", "windowed"}
        ``"tempogram"``: a tempogram of the whole recording. ``"windowed"``: analysis
        windows along the recording (the command line's default).
    min_bpm, max_bpm : float or None
        A tempo range (20 ... 400 BPM, at least an octave wide): the answer is folded into
        it by octaves and the tempogram searches in it. Default: open.
    candidates : int, 0 ... 20
        How many of the strongest distinct tempo candidates to list, the answer first;
        with 1 or more the confidence is computed too.
    loop : bool
        The recording is a seamless loop: it is analysed repeated, and its length told in
        whole 4/4 bars when it holds them.

    Returns
    -------
    TempoResult
        ``bpm``, ``confidence``, ``corr``, ``sd``, ``candidates``, ``bars``.

    Raises
    ------
    FileNotFoundError
        The file does not exist.
    kadro.AudioError
        The file is not audio or fails to decode, or the audio is too short.
    ValueError
        Options out of range, or samples that are empty, NaN, of the wrong shape or rate.

    Examples
    --------
    >>> kadro.tempo("song.mp3").bpm                                    # doctest: +SKIP
    124.02
    >>> kadro.tempo(y, sr=44100, min_bpm=90, max_bpm=180, candidates=3)  # doctest: +SKIP
    """
    count = int(candidates)
    if count < 0:
        raise ValueError(f"candidates must be 0 or more, not {count}")
    values = _run(source, sr, _engine.tempo_file, _engine.tempo_samples, str(method),
                  _bpm(min_bpm, "min_bpm"), _bpm(max_bpm, "max_bpm"), count, bool(loop))
    return TempoResult(**values)


def beats(source: Source, sr: Optional[float] = None, *, bpm: Optional[float] = None,
          min_bpm: Optional[float] = None, max_bpm: Optional[float] = None) -> BeatsResult:
    """Track every beat of a whole recording, and its bars where they can be told.

    The same analysis as ``kadro beats``: a path gives the beats that
    ``kadro beats --json`` prints for it.

    Parameters
    ----------
    source : str, os.PathLike or np.ndarray [shape=(n,) or (n, channels)]
        An audio file, or samples (float32 or float64; several channels are mixed down).
    sr : number > 0 or None
        The samples' rate in Hz (resampled to 22050 Hz); None for a file.
    bpm : float or None
        1 ... 1000: a tempo held throughout. Default: estimated from the whole recording
        and followed where the music's tempo moves by up to about a fifth.
    min_bpm, max_bpm : float or None
        The range the beat level is searched in (each 20 ... 400, max at least twice min).
        Default 60 and 200.

    Returns
    -------
    BeatsResult
        ``times`` (seconds, float64), ``confidence``, ``magnitude``, ``downbeats`` (bool),
        ``positions`` (1 = downbeat), ``bpm``, ``beats_per_bar``.

    Raises
    ------
    FileNotFoundError, kadro.AudioError, ValueError
        As :func:`kadro.tempo`.

    Examples
    --------
    >>> b = kadro.beats("song.mp3")                                      # doctest: +SKIP
    >>> b.times[b.downbeats]                                             # doctest: +SKIP
    """
    values = _run(source, sr, _engine.beats_file, _engine.beats_samples, _bpm(bpm, "bpm"),
                  _bpm(min_bpm, "min_bpm"), _bpm(max_bpm, "max_bpm"))
    return BeatsResult(**values)


def onsets(source: Source, sr: Optional[float] = None) -> OnsetsResult:
    """Find the onsets of a whole recording: each spectral-flux peak placed on the waveform.

    The same analysis as ``kadro onsets``: a path gives the onsets that
    ``kadro onsets --json`` prints for it.

    Parameters
    ----------
    source : str, os.PathLike or np.ndarray [shape=(n,) or (n, channels)]
        An audio file, or samples (float32 or float64; several channels are mixed down).
    sr : number > 0 or None
        The samples' rate in Hz (resampled to 22050 Hz); None for a file.

    Returns
    -------
    OnsetsResult
        ``times`` (seconds, float64), ``strength``, ``frames``.

    Raises
    ------
    FileNotFoundError, kadro.AudioError, ValueError
        As :func:`kadro.tempo`.
    """
    return OnsetsResult(**_run(source, sr, _engine.onsets_file, _engine.onsets_samples))
