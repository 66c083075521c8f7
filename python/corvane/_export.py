"""Writes values as files under a directory without ever writing through a
link.

Every path component below the export directory is opened relative to its
parent's descriptor with O_NOFOLLOW, so a symbolic link planted anywhere
under the directory (to a directory or to a file outside it) is refused
rather than followed. A file is written under a fresh temporary name
created with O_EXCL and then renamed over the final name: the rename
replaces a directory entry and never writes into whatever an existing name
pointed to, so neither a link nor a hard link to a file elsewhere can
redirect the write.
"""

from __future__ import annotations

import errno
import os
import secrets
import stat
from collections.abc import Sequence

_DIRECTORY_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_TEMPORARY_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


class ExportError(Exception):
    """A file that could not be written; the message says why."""


def safe_parts(relative: bytes) -> list[bytes] | None:
    """Path components of `relative`, or None when it would leave the
    export directory. Leading slashes and empty or '.' parts are dropped."""
    parts = [p for p in relative.split(b"/") if p not in (b"", b".")]
    if not parts or b".." in parts or any(b"\0" in p for p in parts):
        return None
    return parts


class ExportDirectory:
    """The export directory, opened once. Writes files below it; keeps the
    descriptors of the directories of the last file written, so files in
    the same directory (keys come in byte order) reopen nothing.

    Use as a context manager; the descriptors are closed on exit.
    """

    def __init__(self, path: str | bytes) -> None:
        # The directory itself was named by the user: a link there is
        # followed like any path argument.
        os.makedirs(path, exist_ok=True)
        self._root = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        # (component, descriptor) of each directory below the root that
        # leads to the last file written.
        self._open: list[tuple[bytes, int]] = []

    def __enter__(self) -> ExportDirectory:
        return self

    def __exit__(self, *exc: object) -> None:
        self._close_below(0)
        os.close(self._root)

    def write(self, parts: Sequence[bytes], data: bytes) -> None:
        """Writes `data` as the regular file parts[-1] in the directory
        parts[:-1] below the export directory, creating directories as
        needed. Raises ExportError when a component is a link or not a
        directory, when the final name is a link or a directory, or on any
        failure of the file system; then nothing was changed at the name."""
        parent = self._directory(parts[:-1])
        name = parts[-1]
        try:
            existing = os.stat(name, dir_fd=parent, follow_symlinks=False)
        except FileNotFoundError:
            existing = None
        except OSError as e:
            raise ExportError(e.strerror or str(e)) from None
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            kind = "a symbolic link" if stat.S_ISLNK(existing.st_mode) else "not a regular file"
            raise ExportError(f"exists and is {kind}")
        temporary = b".%s.%s.corvane-export" % (name[:64], secrets.token_hex(8).encode())
        try:
            fd = os.open(temporary, _TEMPORARY_FLAGS, 0o666, dir_fd=parent)
        except OSError as e:
            raise ExportError(e.strerror or str(e)) from None
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            os.rename(temporary, name, src_dir_fd=parent, dst_dir_fd=parent)
        except OSError as e:
            try:
                os.unlink(temporary, dir_fd=parent)
            except OSError:
                pass
            raise ExportError(e.strerror or str(e)) from None

    def _directory(self, parts: Sequence[bytes]) -> int:
        """The descriptor of the directory `parts` below the root, created
        when missing and never reached through a link."""
        depth = 0
        while (depth < len(self._open) and depth < len(parts)
               and self._open[depth][0] == parts[depth]):
            depth += 1
        self._close_below(depth)
        for part in parts[depth:]:
            parent = self._open[-1][1] if self._open else self._root
            try:
                os.mkdir(part, 0o777, dir_fd=parent)
            except FileExistsError:
                pass
            except OSError as e:
                raise ExportError(e.strerror or str(e)) from None
            try:
                fd = os.open(part, _DIRECTORY_FLAGS, dir_fd=parent)
            except OSError as e:
                if e.errno in (errno.ELOOP, errno.ENOTDIR):
                    raise ExportError(
                        f"{os.fsdecode(part)!r} is a symbolic link or not a directory") from None
                raise ExportError(e.strerror or str(e)) from None
            self._open.append((part, fd))
        return self._open[-1][1] if self._open else self._root

    def _close_below(self, depth: int) -> None:
        while len(self._open) > depth:
            os.close(self._open.pop()[1])
