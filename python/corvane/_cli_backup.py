"""``corvane backup DEST``: a backup of the store, made while it is in use
(``Store.backup``)."""

from __future__ import annotations

import argparse
import json
import os
from collections.abc import Callable

import corvane

from ._sizes import format_size

HELP = ("make a backup of the store in DEST (a new or empty directory), which opens "
        "as a store holding every write made before the command")
DETAILS = """\
Table files are hard-linked where DEST is on the store's file system (the
backup then costs little space and time) and copied otherwise. DEST appears
only once the backup is whole: a failed backup leaves nothing. The store is
opened for writing: while another process (a `corvane serve`) writes it, back
it up through that process (the server's CORVANE.BACKUP command)."""


def add_command(command: Callable[..., argparse.ArgumentParser]) -> None:
    """Adds the command through cli.build_parser's `command` helper."""
    sub = command("backup", run, HELP, writes=False, details=DETAILS)
    sub.add_argument("dest", metavar="DEST", help="the backup's directory")


def _files_and_bytes(path: bytes) -> tuple[int, int]:
    files = size = 0
    for root, _, names in os.walk(path):
        for name in names:
            files += 1
            size += os.lstat(os.path.join(root, name)).st_size
    return files, size


def run(args: argparse.Namespace, store: corvane.Store) -> None:
    dest = os.fsencode(args.dest)
    store.backup(dest)
    files, size = _files_and_bytes(dest)
    if args.json:
        print(json.dumps({"backup": os.fsdecode(os.path.abspath(dest)), "files": files,
                          "bytes": size}, indent=2))
    else:
        print(f"backed up store {args.db} to {args.dest}: {files} files, {format_size(size)}")
