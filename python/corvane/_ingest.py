"""Walks files and directories and stores each file in a store, in batches."""

from __future__ import annotations

import errno
import os
import stat
import time
from collections import Counter
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import TypeVar

import corvane

# A batch is stored in one transaction; these bound its size so that a
# batch neither holds too much memory nor makes one transaction huge.
BATCH_FILES = 512
BATCH_BYTES = 16 * 1024 * 1024
# Files larger than this are skipped unless the caller allows more.
DEFAULT_MAX_VALUE_SIZE = 256 * 1024 * 1024
# Opening a file or directory when the process or the system is out of
# descriptors is tried again after these pauses (seconds) before the path
# is given up: this walk closes each descriptor as soon as it is done with
# it, so a shortage is another thread's or process's, and often passes.
_DESCRIPTOR_RETRY_PAUSES = (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0)
_DESCRIPTOR_SHORTAGE = (errno.EMFILE, errno.ENFILE)
# A path that vanished since it was listed, or a link to nothing (or to
# itself), holds nothing to store: reported, not counted as lost.
_GONE = (errno.ENOENT, errno.ELOOP)

_T = TypeVar("_T")


@dataclass
class SourceFile:
    path: str  # filesystem path to read
    key: bytes  # key to store it under
    size: int
    # Why the path cannot be stored (it could not be examined, or it is a
    # directory that could not be listed); None for a file to read.
    unreadable: str | None = None


@dataclass
class IngestSummary:
    files: int = 0
    bytes_read: int = 0
    new_objects: int = 0
    bytes_stored: int = 0
    seconds: float = 0.0
    # Files skipped because an earlier file of the same run had their key.
    collisions: int = 0
    # Whether the run stopped early when asked to (Ctrl-C).
    interrupted: bool = False
    # Files (and directories) that were meant to be stored and were not, by
    # reason: "unreadable (Permission denied)", "larger than the maximum
    # value size", ...
    not_stored: Counter[str] = field(default_factory=Counter)

    @property
    def dedup_ratio(self) -> float | None:
        """Bytes read per byte newly stored; None when nothing new was stored."""
        return self.bytes_read / self.bytes_stored if self.bytes_stored else None

    @property
    def bytes_saved(self) -> int:
        return max(self.bytes_read - self.bytes_stored, 0)


def _key_for(relative: str, prefix: str) -> bytes:
    # Keys are the file's path bytes as the filesystem has them, so names
    # that are not UTF-8 are stored exactly and exported back unchanged.
    return os.fsencode(prefix) + os.fsencode(relative.replace(os.sep, "/"))


def _root_name(root: str) -> str:
    """The name a directory given as a root is stored under: its base name
    (that of its absolute path, so "." and "dir/" have one)."""
    return os.path.basename(os.path.normpath(os.path.abspath(root)))


def _retrying(call: Callable[[], _T]) -> _T:
    """`call()`, tried again after a pause while it fails for want of file
    descriptors (EMFILE, ENFILE), at most len(_DESCRIPTOR_RETRY_PAUSES)
    times; any other error, or the last one, is raised."""
    for pause in _DESCRIPTOR_RETRY_PAUSES:
        try:
            return call()
        except OSError as e:
            if e.errno not in _DESCRIPTOR_SHORTAGE:
                raise
        time.sleep(pause)
    return call()


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


def _unreadable(path: str, error: OSError, what: str = "unreadable") -> SourceFile:
    return SourceFile(path, b"", 0, unreadable=f"{what} ({_reason(error)})")


def _walk(top: str, on_error: Callable[[str, OSError], None]) -> Iterator[str]:
    """The paths of every entry under the directory `top` that is not a
    directory: a directory's entries by name, before those of its
    subdirectories (by name). Links to directories are left out, not
    followed, so a link loop cannot recurse. A directory that cannot be
    listed goes to `on_error` with its error."""
    pending = [top]
    while pending:
        directory = pending.pop()
        try:
            with _retrying(lambda: os.scandir(directory)) as listing:
                entries = sorted(listing, key=lambda entry: entry.name)
        except OSError as e:
            on_error(directory, e)
            continue
        subdirectories = []
        for entry in entries:
            try:
                is_directory = entry.is_dir()  # follows a link
            except OSError:
                is_directory = False
            if not is_directory:
                yield entry.path
            elif not entry.is_symlink():
                subdirectories.append(entry.path)
        pending.extend(reversed(subdirectories))


def collect(paths: list[str], prefix: str,
            warn: Callable[[str, str], None], flat: bool = False) -> Iterator[SourceFile]:
    """Yields every regular file under `paths`, keyed by its path relative
    to the argument it was found under (a file argument by its name). With
    several paths, each directory's files are keyed under the directory's
    own name ("docs/README" for a root ".../docs"), unless `flat`, so that
    two roots holding the same relative path do not claim one key.

    Symbolic links to files are read; links to directories are not
    followed, so a link loop cannot recurse. What cannot be examined or
    listed is yielded with `unreadable` set (ingest counts it as not
    stored). What holds nothing to store (not a regular file, a dangling
    link, a file gone since it was listed) is reported through `warn` and
    left out.
    """
    for root in paths:
        root_prefix = prefix
        if len(paths) > 1 and not flat and _root_name(root):
            root_prefix = prefix + _root_name(root) + "/"
        try:
            root_stat = os.stat(root)
        except OSError as e:
            yield _unreadable(root, e)
            continue
        if stat.S_ISREG(root_stat.st_mode):
            yield SourceFile(root, _key_for(os.path.basename(root), prefix),
                             root_stat.st_size)
            continue
        if not stat.S_ISDIR(root_stat.st_mode):
            warn(root, "not a regular file or directory")
            continue

        unlisted: list[SourceFile] = []
        for path in _walk(root, lambda d, e: unlisted.append(
                _unreadable(d, e, "directory not listed"))):
            yield from unlisted
            unlisted.clear()
            try:
                st = os.stat(path)
            except OSError as e:
                if e.errno in _GONE:
                    warn(path, _reason(e))
                else:
                    yield _unreadable(path, e)
                continue
            if not stat.S_ISREG(st.st_mode):
                warn(path, "not a regular file")
                continue
            yield SourceFile(path, _key_for(os.path.relpath(path, root), root_prefix),
                             st.st_size)
        yield from unlisted


def _shown(key: bytes) -> str:
    return repr(key.decode("utf-8", "backslashreplace"))


def _read(path: str, limit: int) -> bytes | None:
    """The bytes of the file at `path`, or None when it holds more than
    `limit` bytes. Never reads more than `limit` + 1 bytes, so a file too
    large to store is never held in memory. Its descriptor is closed before
    this returns."""
    with _retrying(lambda: open(path, "rb")) as f:
        size = os.fstat(f.fileno()).st_size
        if size > limit:
            return None
        # One more byte than the size tells whether the file grew since;
        # files of /proc report size 0 and grow the same way.
        data = f.read(size + 1)
        if len(data) > size:
            data += f.read(max(limit + 1 - len(data), 0))
        return data if len(data) <= limit else None


def ingest(store: corvane.Store, files: Iterable[SourceFile],
           warn: Callable[[str, str], None],
           progress: Callable[[int, int], None] | None = None,
           max_value_size: int = DEFAULT_MAX_VALUE_SIZE,
           stop: Callable[[], bool] | None = None,
           check_collisions: bool = False) -> IngestSummary:
    """Stores `files` in batches of up to BATCH_FILES files or BATCH_BYTES
    bytes, each batch in one transaction; a file of BATCH_BYTES or more is
    stored in a batch of its own. Files are read one at a time as `files`
    yields them, so memory holds at most one batch. A file larger than
    `max_value_size` bytes, or that cannot be read (or was yielded
    `unreadable`), is reported through `warn`, counted by reason in
    `not_stored`, and skipped; the rest is stored. A file found gone when
    it is opened is reported only. With `check_collisions` (files
    from several roots), a file whose key an earlier file of this run
    already had is skipped the same way and counted in `collisions`; the
    keys of the run are then kept in memory.
    `progress(files, bytes)` is called after each batch with the amounts
    just stored, and with (0, size) for each skipped file. When `stop()`
    turns true, the files read so far are stored and the run ends with
    `interrupted` set."""
    summary = IngestSummary()
    objects_before = store.count_unique_values()
    stored_before = store.total_bytes
    started = time.perf_counter()
    batch: list[tuple[bytes, bytes]] = []
    batch_bytes = 0

    def flush_batch() -> None:
        nonlocal batch, batch_bytes
        if batch:
            store.put_many(batch)
            summary.files += len(batch)
            summary.bytes_read += batch_bytes
            if progress is not None:
                progress(len(batch), batch_bytes)
        batch, batch_bytes = [], 0

    def skip(source: SourceFile, reason: str, lost: str | None) -> None:
        """Reports `source` as skipped; `lost` says why it is not stored,
        None when it held nothing to store."""
        warn(source.path, reason)
        if lost is not None:
            summary.not_stored[lost] += 1
        if progress is not None:
            progress(0, source.size)

    seen: set[bytes] = set()
    for source in files:
        if stop is not None and stop():
            summary.interrupted = True
            break
        if source.unreadable is not None:
            skip(source, source.unreadable, source.unreadable)
            continue
        if check_collisions:
            if source.key in seen:
                summary.collisions += 1
                skip(source, f"an earlier file has the same key {_shown(source.key)}",
                     "with the key of an earlier file")
                continue
            seen.add(source.key)
        try:
            data = _read(source.path, max_value_size)
        except OSError as e:
            skip(source, _reason(e), None if e.errno in _GONE else f"unreadable ({_reason(e)})")
            continue
        except MemoryError:
            skip(source, "not enough memory to read it", "not enough memory to read")
            continue
        if data is None:
            skip(source, f"larger than the maximum value size ({max_value_size:,} bytes)",
                 "larger than the maximum value size")
            continue
        if batch and batch_bytes + len(data) > BATCH_BYTES:
            flush_batch()
        batch.append((source.key, data))
        batch_bytes += len(data)
        if len(batch) >= BATCH_FILES or batch_bytes >= BATCH_BYTES:
            flush_batch()
    flush_batch()

    summary.seconds = time.perf_counter() - started
    summary.new_objects = store.count_unique_values() - objects_before
    summary.bytes_stored = store.total_bytes - stored_before
    return summary
