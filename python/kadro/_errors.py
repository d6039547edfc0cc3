# SPDX-License-Identifier: GPL-3.0-or-later
"""The exceptions of the kadro package, and the engine's errors turned into them."""

import errno
from typing import Optional

from . import _engine

__all__ = ["KadroError", "AudioError"]

# The engine's own words for a file that is not there.
_NOT_FOUND = "Audio file not found"


class KadroError(Exception):
    """Base class of the errors that Kadro raises itself."""


class AudioError(KadroError):
    """Audio that cannot be analysed: a file that is not audio or fails to decode, a
    recording too short for the analysis, or one in which the analysis finds nothing.

    Attributes
    ----------
    message : str
        The engine's description, as the command line prints it.
    path : str or None
        The file, when the audio came from one.
    kind : str
        ``"unreadable"``, ``"tooShort"`` or ``"noResult"``.
    """

    def __init__(self, message: str, path: Optional[str] = None, kind: str = "unreadable"):
        super().__init__(message, path, kind)
        self.message = message
        self.path = path
        self.kind = kind

    def __str__(self) -> str:
        return f"{self.path}: {self.message}" if self.path else self.message

    def __reduce__(self):
        return (type(self), (self.message, self.path, self.kind))


def translated(failure: "_engine.AnalysisFailure", path: Optional[str]) -> Exception:
    """The Python exception for an error of the engine about `path` (None for samples)."""
    kind, message = failure.args
    if kind == "unreadable" and message == _NOT_FOUND and path is not None:
        return FileNotFoundError(errno.ENOENT, message, path)
    if kind in ("unreadable", "tooShort", "noResult"):
        return AudioError(message, path, kind)
    return ValueError(f"{path}: {message}" if path else message)
