"""Walks files and directories and stores each file in a store, in batches."""

from __future__ import annotations

import os
import stat
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass

import corvane

# A batch is stored in one transaction; these bound its size so that a
# batch neither holds too much memory nor makes one transaction huge.
BATCH_FILES = 512
BATCH_BYTES = 16 * 1024 * 1024
# Files larger than this are skipped unless the caller allows more.
DEFAULT_MAX_VALUE_SIZE = 256 * 1024 * 1024


@dataclass
class SourceFile:
    path: str  # filesystem path to read
    key: bytes  # key to store it under
    size: int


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


def collect(paths: list[str], prefix: str,
            warn: Callable[[str, str], None], flat: bool = False) -> Iterator[SourceFile]:
    """Yields every regular file under `paths`, keyed by its path relative
    to the argument it was found under (a file argument by its name). With
    several paths, each directory's files are keyed under the directory's
    own name ("docs/README" for a root ".../docs"), unless `flat`, so that
    two roots holding the same relative path do not claim one key.

    Symbolic links to files are read; links to directories are not
    followed, so a link loop cannot recurse. Whatever cannot be listed or
    is not a regular file is reported through `warn` and skipped.
    """
    for root in paths:
        root_prefix = prefix
        if len(paths) > 1 and not flat and _root_name(root):
            root_prefix = prefix + _root_name(root) + "/"
        try:
            root_stat = os.stat(root)
        except OSError as e:
            warn(root, e.strerror or str(e))
            continue
        if stat.S_ISREG(root_stat.st_mode):
            yield SourceFile(root, _key_for(os.path.basename(root), prefix),
                             root_stat.st_size)
            continue
        if not stat.S_ISDIR(root_stat.st_mode):
            warn(root, "not a regular file or directory")
            continue

        def on_error(error: OSError) -> None:
            warn(error.filename or root, error.strerror or str(error))

        for directory, subdirs, names in os.walk(root, onerror=on_error):
            subdirs.sort()
            for name in sorted(names):
                path = os.path.join(directory, name)
                try:
                    st = os.stat(path)
                except OSError as e:
                    warn(path, e.strerror or str(e))
                    continue
                if not stat.S_ISREG(st.st_mode):
                    warn(path, "not a regular file")
                    continue
                yield SourceFile(path, _key_for(os.path.relpath(path, root), root_prefix),
                                 st.st_size)


def _shown(key: bytes) -> str:
    return repr(key.decode("utf-8", "backslashreplace"))


def _read(path: str, limit: int) -> bytes | None:
    """The bytes of the file at `path`, or None when it holds more than
    `limit` bytes. Never reads more than `limit` + 1 bytes, so a file too
    large to store is never held in memory."""
    with open(path, "rb") as f:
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
    `max_value_size` bytes, or that cannot be read, is reported through
    `warn` and skipped; the rest is stored. With `check_collisions` (files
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

    def skip(source: SourceFile, reason: str) -> None:
        warn(source.path, reason)
        if progress is not None:
            progress(0, source.size)

    seen: set[bytes] = set()
    for source in files:
        if stop is not None and stop():
            summary.interrupted = True
            break
        if check_collisions:
            if source.key in seen:
                summary.collisions += 1
                skip(source, f"an earlier file has the same key {_shown(source.key)}")
                continue
            seen.add(source.key)
        try:
            data = _read(source.path, max_value_size)
        except OSError as e:
            skip(source, e.strerror or str(e))
            continue
        except MemoryError:
            skip(source, "not enough memory to read it")
            continue
        if data is None:
            skip(source, f"larger than the maximum value size ({max_value_size:,} bytes)")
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
