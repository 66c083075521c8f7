"""Standard output of the command line, and what a command does when it
cannot be written.

A command that cannot write its output (a full disk: `> /dev/full`, an I/O
error) must not look as if it succeeded, nor print a traceback: it says so
in one line on stderr and exits 1. A reader that went away (`| head`) is
the usual end of a pipeline: the command exits quietly, with 0.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import sys
from collections.abc import Iterator


class OutputError(OSError):
    """Writing standard output failed."""


class _StandardOutputFile(io.FileIO):
    """File descriptor 1, whose write failures are OutputError: told apart
    from any other OSError however deep in a command they surface."""

    def write(self, data: object) -> int | None:  # type: ignore[override]
        try:
            return super().write(data)  # type: ignore[arg-type]
        except OSError as e:
            raise OutputError(e.errno, e.strerror) from None


def _install() -> bool:
    """Replaces sys.stdout, when it is the process's own descriptor 1, by
    the same stream over _StandardOutputFile. False when it is something
    else (a test's capture): then it is left alone."""
    stdout = sys.stdout
    if stdout is not sys.__stdout__ or not isinstance(stdout, io.TextIOWrapper):
        return False
    try:
        if stdout.fileno() != 1:
            return False
    except (OSError, ValueError):
        return False
    stdout.flush()
    sys.stdout = io.TextIOWrapper(
        io.BufferedWriter(_StandardOutputFile(1, "w", closefd=False)),
        encoding=stdout.encoding, errors=stdout.errors, newline="\n",
        line_buffering=stdout.line_buffering)
    return True


def _discard_output() -> None:
    # Whatever is still buffered, and written later, goes nowhere: the
    # flush at exit then cannot fail a second time.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)


@contextlib.contextmanager
def reporting_failures(prog: str) -> Iterator[None]:
    """Runs the block with standard output whose failure ends the process:
    quietly with status 0 when the reader went away (EPIPE), else with
    "PROG: cannot write to standard output: REASON" on stderr and status 1.
    Everything the block printed is flushed before it ends, also when it
    exits (SystemExit), so that a failure is met here."""
    installed = _install()
    try:
        try:
            yield
        finally:
            if installed:
                sys.stdout.flush()
    except OutputError as e:
        _discard_output()
        if e.errno == errno.EPIPE:
            raise SystemExit(0) from None
        print(f"{prog}: cannot write to standard output: {e.strerror or e}",
              file=sys.stderr)
        raise SystemExit(1) from None
