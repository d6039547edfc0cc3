# SPDX-License-Identifier: GPL-3.0-or-later
# Type stub of the kadro package.

import os
from typing import Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
import pandas

__version__: str

Source = Union[str, bytes, os.PathLike, npt.ArrayLike]
AUDIO_EXTENSIONS: Tuple[str, ...]

class KadroError(Exception): ...

class AudioError(KadroError):
    message: str
    path: Optional[str]
    kind: str
    def __init__(self, message: str, path: Optional[str] = ..., kind: str = ...) -> None: ...

class TempoResult:
    bpm: float
    confidence: Optional[float]
    corr: float
    sd: float
    candidates: List[Tuple[float, float, Optional[str]]]
    bars: Optional[int]
    loop_seconds: Optional[float]

class BeatsResult:
    times: npt.NDArray[np.float64]
    confidence: npt.NDArray[np.float64]
    magnitude: npt.NDArray[np.float64]
    downbeats: npt.NDArray[np.bool_]
    positions: npt.NDArray[np.int_]
    bpm: Optional[float]
    beats_per_bar: Optional[int]
    def __len__(self) -> int: ...

class OnsetsResult:
    times: npt.NDArray[np.float64]
    strength: npt.NDArray[np.float64]
    frames: npt.NDArray[np.int64]
    def __len__(self) -> int: ...

def tempo(source: Source, sr: Optional[float] = ..., *, method: str = ...,
          min_bpm: Optional[float] = ..., max_bpm: Optional[float] = ..., candidates: int = ...,
          loop: bool = ...) -> TempoResult: ...
def beats(source: Source, sr: Optional[float] = ..., *, bpm: Optional[float] = ...,
          min_bpm: Optional[float] = ..., max_bpm: Optional[float] = ...) -> BeatsResult: ...
def onsets(source: Source, sr: Optional[float] = ...) -> OnsetsResult: ...

class StreamReport(NamedTuple):
    time: float
    status: str
    bpm: Optional[float]
    corr: Optional[float]
    sd: Optional[float]

class LiveUpdate(NamedTuple):
    beats: npt.NDArray[np.float64]
    state: str
    locked: bool
    bpm: Optional[float]
    confidence: Optional[float]
    tempo: Optional[float]

class Stream:
    def __init__(self, sr: float, *, method: str = ..., min_bpm: Optional[float] = ...,
                 max_bpm: Optional[float] = ..., block_size: int = ...) -> None: ...
    @property
    def sr(self) -> float: ...
    @property
    def time(self) -> float: ...
    def process(self, block: npt.ArrayLike) -> List[StreamReport]: ...
    def flush(self) -> List[StreamReport]: ...
    def reset(self) -> None: ...

class LiveTracker:
    methods: Tuple[str, ...]
    def __init__(self, sr: float, *, method: str = ..., tempo_method: str = ...,
                 min_bpm: Optional[float] = ...,
                 max_bpm: Optional[float] = ..., block_size: int = ..., latency: float = ...,
                 input_latency: float = ...) -> None: ...
    @property
    def sr(self) -> float: ...
    @property
    def time(self) -> float: ...
    def process(self, block: npt.ArrayLike) -> LiveUpdate: ...
    def flush(self) -> LiveUpdate: ...
    def reset(self) -> None: ...

def scan(paths_or_directory: Union[str, os.PathLike, Iterable[Union[str, os.PathLike]]], *,
         client: Optional[object] = ..., method: str = ..., beats: bool = ...,
         min_bpm: Optional[float] = ..., max_bpm: Optional[float] = ..., loop: bool = ...,
         out: Optional[Union[str, os.PathLike]] = ..., resume: bool = ..., progress: bool = ...,
         workers: Optional[int] = ...) -> pandas.DataFrame: ...
