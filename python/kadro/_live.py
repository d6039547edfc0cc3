# SPDX-License-Identifier: GPL-3.0-or-later
"""The live path: audio block by block as it comes, through the engine's live follower."""

from typing import List, NamedTuple, Optional

import numpy as np

from . import _engine
from ._analysis import mono_samples
from ._errors import translated

__all__ = ["StreamReport", "LiveUpdate", "Stream", "LiveTracker"]


class StreamReport(NamedTuple):
    """One report of a :class:`Stream`, as ``kadro stream`` prints it.

    Attributes
    ----------
    time : float
        Seconds of audio before the piece of the block that gave the report.
    status : str
        ``"warmingUp"``, ``"normal"``, ``"silence"`` or ``"noBeatDetected"``.
    bpm : float or None
        With status ``"normal"``: the tempo (folded into the range when one is given).
    corr : float or None
        0 ... 1: how strongly the onsets repeat at that beat period.
    sd : float or None
        BPM: the spread of the recent reports.
    """

    time: float
    status: str
    bpm: Optional[float]
    corr: Optional[float]
    sd: Optional[float]


class LiveUpdate(NamedTuple):
    """What blocks brought to a :class:`LiveTracker`.

    Attributes
    ----------
    beats : np.ndarray [shape=(n,), dtype=float64]
        The predicted beats that fell due during the blocks: seconds of stream time at
        which each beat sounds (less the tracker's `latency`), ascending.
    state : str
        The beat-sync state after the blocks: ``"idle"``, ``"detecting"``, ``"synced"``
        or ``"lostSync"``.
    locked : bool
        Whether the tracker is synced to the beat.
    bpm : float or None
        While locked: the tempo the beat grid was anchored at.
    confidence : float or None
        While locked: the anchor beat's confidence, 0 ... 1.
    tempo : float or None
        The latest tempo report of the detector, BPM (None before the first).
    """

    beats: np.ndarray
    state: str
    locked: bool
    bpm: Optional[float]
    confidence: Optional[float]
    tempo: Optional[float]


class _Live:
    def __init__(self, sr, method, min_bpm, max_bpm, block_size, sync_method,
                 latency=0.0, input_latency=0.0):
        if sr is None:
            raise ValueError("sr is required: the blocks' rate in Hz")
        self._sr = float(sr)
        try:
            self._follower = _engine.Follower(
                self._sr, str(method), None if min_bpm is None else float(min_bpm),
                None if max_bpm is None else float(max_bpm), int(block_size),
                None if sync_method is None else str(sync_method), float(latency),
                float(input_latency))
        except _engine.AnalysisFailure as failure:
            raise translated(failure, None) from None

    @property
    def sr(self) -> float:
        """The blocks' rate, Hz."""
        return self._sr

    @property
    def time(self) -> float:
        """Seconds of audio taken since the stream started (at 22050 Hz)."""
        return self._follower.time

    def reset(self) -> None:
        """Start over: a new stream at time 0, as freshly made."""
        self._follower.reset()

    def _block(self, block) -> np.ndarray:
        samples, _ = mono_samples(block, self._sr)
        return samples

    def _call(self, step, block, last):
        try:
            return step(self._block(block), last)
        except _engine.AnalysisFailure as failure:
            raise translated(failure, None) from None


class Stream(_Live):
    """The tempo of audio that comes block by block: ``kadro stream`` in Python.

    Parameters
    ----------
    sr : number
        The blocks' rate in Hz (a whole number within 1000 ... 768000); other rates than
        22050 Hz are resampled to it as they come.
    method : {"windowed", "tempogram"}
        ``"windowed"``: the detector's analysis windows (the command line's default);
        ``"tempogram"``: a tempogram of the newest 6 s at each report.
    min_bpm, max_bpm : float or None
        A tempo range: each tempo is folded into it (the tempogram searches in it).
    block_size : int
        The longest piece the follower takes at once, samples at 22050 Hz: a longer block
        is fed in pieces of this size, as ``kadro stream --buffer-size`` does. Default 512.

    Examples
    --------
    >>> s = kadro.Stream(44100)                                          # doctest: +SKIP
    >>> for block in blocks:                                             # doctest: +SKIP
    ...     for report in s.process(block):
    ...         print(report.time, report.status, report.bpm)
    """

    def __init__(self, sr, *, method: str = "windowed", min_bpm: Optional[float] = None,
                 max_bpm: Optional[float] = None, block_size: int = 512):
        super().__init__(sr, method, min_bpm, max_bpm, block_size, None)

    def process(self, block) -> List[StreamReport]:
        """Take the next block of the stream.

        Parameters
        ----------
        block : np.ndarray [shape=(n,) or (n, channels)]
            Samples (float32 or float64) at the stream's rate.

        Returns
        -------
        list of StreamReport
            The reports that the block produced: every tempo report, and the status
            whenever it changes.
        """
        return [StreamReport(*line) for line in self._call(self._follower.stream, block, False)]

    def flush(self) -> List[StreamReport]:
        """End the stream: the reports of what the resampler still held (none at 22050 Hz)."""
        return [StreamReport(*line) for line in self._call(self._follower.stream,
                                                           np.zeros(0, np.float32), True)]


class LiveTracker(_Live):
    """Beats predicted live: the live follower with beat sync on, block by block.

    The beat-sync engine runs on a clock that moves with the audio, so a recording plays
    through it as fast as the machine allows, every predicted beat at its own time.

    Parameters
    ----------
    sr : number
        The blocks' rate in Hz (resampled to 22050 Hz as they come).
    method : str
        How the beat-sync engine places its beat grid: ``"tracker"`` (default), the live
        beat tracker, which follows tempo and phase beat by beat and locks within seconds;
        or ``"detection"``, the beats detected in its recent window on the detector's
        tempos. ``kadro.LiveTracker.methods`` lists the names.
    tempo_method : {"windowed", "tempogram"}
        How the detector estimates the tempo the grid follows. Default ``"windowed"``.
    min_bpm, max_bpm : float or None
        A tempo range the detector's reports are folded into.
    block_size : int
        The longest piece the follower takes at once, samples at 22050 Hz. Default 512.
    latency : float
        Seconds: how early before each beat it is reported, so that an effect that takes
        this long lands on the beat. Default 0.
    input_latency : float
        Seconds from a sound to the arrival of its samples. Default 0.

    Examples
    --------
    >>> tracker = kadro.LiveTracker(22050)                               # doctest: +SKIP
    >>> update = tracker.process(block)                                  # doctest: +SKIP
    >>> update.locked, update.beats                                      # doctest: +SKIP
    """

    #: The names `method` takes.
    methods = tuple(_engine.sync_methods())

    def __init__(self, sr, *, method: str = "tracker", tempo_method: str = "windowed",
                 min_bpm: Optional[float] = None, max_bpm: Optional[float] = None,
                 block_size: int = 512, latency: float = 0.0, input_latency: float = 0.0):
        super().__init__(sr, tempo_method, min_bpm, max_bpm, block_size, method, latency,
                         input_latency)

    @staticmethod
    def _update(values) -> LiveUpdate:
        return LiveUpdate(values["beats"], values["state"], values["state"] == "synced",
                          values["bpm"], values["confidence"], values["tempo"])

    def process(self, block) -> LiveUpdate:
        """Take the next block of the stream.

        Parameters
        ----------
        block : np.ndarray [shape=(n,) or (n, channels)]
            Samples (float32 or float64) at the tracker's rate.

        Returns
        -------
        LiveUpdate
            The beats predicted for the time the block covered, and the lock state.
        """
        return self._update(self._call(self._follower.track, block, False))

    def flush(self) -> LiveUpdate:
        """End the stream: the beats due by its end not yet reported."""
        return self._update(self._call(self._follower.track, np.zeros(0, np.float32), True))
