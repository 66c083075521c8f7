"""Exceptions of the package that the extension module raises but does not
define (its own classes are fixed; these go beside them)."""

from __future__ import annotations


class EncodingError(TypeError, RuntimeError):
    """A str key, path or value that has no UTF-8 encoding (a lone surrogate).

    It is a TypeError, as any refused key argument is, and a RuntimeError,
    as a refused value was before it existed, so handlers of either catch
    it. The UnicodeEncodeError that caused it is its ``__cause__``.
    """

    __module__ = "corvane"
