"""Whether another process has a store open for writing.

A writer holds an fcntl lock on the store's ``corvane.lock`` for as long as
it has the store open. The kernel lists every such lock in ``/proc/locks``
by device and inode; reading that list tells whether the store's lock is
held without opening the lock file (closing any descriptor of a file
releases every fcntl lock this process holds on it) and without taking a
lock that a writer starting at that moment would find in its way.
"""

from __future__ import annotations

import os

LOCK_FILE_NAME = b"corvane.lock"


def writer_pid(path: bytes) -> int | None:
    """The id of a process holding the lock of the store in ``path``, or
    None when none does (or there is no lock file, or no ``/proc/locks``)."""
    try:
        st = os.stat(os.path.join(path, LOCK_FILE_NAME))
        with open("/proc/locks", encoding="ascii", errors="replace") as locks:
            lines = locks.read().splitlines()
    except OSError:
        return None
    wanted = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    for line in lines:
        # "1: POSIX  ADVISORY  WRITE 6531 fe:00:1589681 0 EOF"; a waiting
        # request is listed as "1: -> POSIX ...".
        fields = line.split()
        if "->" in fields or len(fields) < 6:
            continue
        if fields[1] == "POSIX" and fields[3] == "WRITE" and fields[5] == wanted:
            try:
                return int(fields[4])
            except ValueError:
                return None
    return None
