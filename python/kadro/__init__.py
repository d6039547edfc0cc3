# SPDX-License-Identifier: GPL-3.0-or-later
"""Kadro: tempo, beats and onsets of recordings, and a music library on a Dask cluster.

The analyses of Kadro's engine, with the command line's answers:

- :func:`tempo`, :func:`beats`, :func:`onsets`: a whole recording, from a file or from
  samples in a numpy array;
- :class:`Stream`, :class:`LiveTracker`: audio that comes block by block;
- :func:`scan`: every file of a library, one task per file on a ``dask.distributed``
  cluster, into a pandas DataFrame.

The engine works with the interpreter's lock released, so threads analyse in parallel;
results are plain picklable objects.
"""

from ._analysis import BeatsResult, OnsetsResult, TempoResult, beats, onsets, tempo
from ._errors import AudioError, KadroError
from ._live import LiveTracker, LiveUpdate, Stream, StreamReport
from ._scan import AUDIO_EXTENSIONS, scan
from ._version import __version__

__all__ = [
    "tempo", "beats", "onsets", "TempoResult", "BeatsResult", "OnsetsResult",
    "Stream", "StreamReport", "LiveTracker", "LiveUpdate",
    "scan", "AUDIO_EXTENSIONS", "KadroError", "AudioError", "__version__",
]
