"""`corvane serve`: starts corvane-server, the store over the Redis protocol.

The server is a native executable installed inside the package
(``corvane/bin/corvane-server``); this command replaces the Python process
with it, passing the store options of the command line along.
"""

from __future__ import annotations

import argparse
import os
from pathlib import Path
from typing import NoReturn

from ._sizes import size_argument


def server_executable() -> Path:
    """The path of the corvane-server executable installed with the package."""
    return Path(__file__).resolve().parent / "bin" / "corvane-server"


class _RefusePassword(argparse.Action):
    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        parser.error("a password is never taken from the command line, where other "
                     "users can read it: use --password-file F or CORVANE_PASSWORD")


# corvane-server's --sync choices.
SYNC_POLICIES = ("always", "everysec", "no")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--password", nargs="?", action=_RefusePassword,
                        help=argparse.SUPPRESS)
    parser.add_argument("--bind", metavar="ADDRESS",
                        help="numeric address to listen on (default: 127.0.0.1); "
                             "other than loopback only with a password")
    parser.add_argument("--port", metavar="N", type=int,
                        help="port to listen on (default: 6380; 0 picks a free one)")
    parser.add_argument("--unix-socket", metavar="PATH",
                        help="also listen on a Unix socket at PATH (mode 0600); alone, "
                             "without --port or --bind, instead of TCP")
    parser.add_argument("--idle-exit", metavar="S", type=int,
                        help="stop once no client has been connected for S seconds "
                             "(default: 0, never)")
    parser.add_argument("--password-file", metavar="F",
                        help="clients must AUTH with the password in F "
                             "(or set CORVANE_PASSWORD in the environment)")
    parser.add_argument("--max-clients", metavar="N", type=int,
                        help="connections at once (default: 1000)")
    parser.add_argument("--max-value-bytes", metavar="N",
                        help="longest key or value of a request, e.g. 64MiB (default)")
    parser.add_argument("--idle-timeout", metavar="S", type=int,
                        help="close a connection that sends no whole request for S seconds "
                             "after its last reply (default: 300; 0: never)")
    parser.add_argument("--max-request-memory", metavar="N", type=size_argument,
                        help="memory all partly received requests may hold together, e.g. "
                             "1GiB (default); past it a client gets an error and is closed")
    parser.add_argument("--workers", metavar="N", type=int,
                        help="threads running store calls (default: 4)")
    parser.add_argument("--sync", choices=SYNC_POLICIES,
                        help="when writes are synced to disk, as Redis's appendfsync: "
                             "always (before each reply; the same as --sync-writes), "
                             "everysec (the log about once a second: a power loss takes "
                             "at most the last second or so) or no (on CORVANE.FLUSH and "
                             "at shutdown; the default)")
    parser.add_argument("--backup-dir", metavar="DIR",
                        help="let clients make backups (CORVANE.BACKUP NAME) in DIR/NAME; "
                             "without it CORVANE.BACKUP is refused")
    parser.add_argument("--enable-flushdb", action="store_true",
                        help="let clients run FLUSHDB, which deletes every key "
                             "(refused by default)")


def server_argv(args: argparse.Namespace, max_value_bytes: int | None) -> list[str]:
    """The command line of corvane-server for the parsed `corvane serve` arguments."""
    argv = [str(server_executable()), "--db", args.db]
    # Without --unix-socket, TCP on the defaults as the server takes them.
    if args.bind is not None or args.unix_socket is None:
        argv += ["--bind", args.bind if args.bind is not None else "127.0.0.1"]
    if args.port is not None or args.unix_socket is None:
        argv += ["--port", str(args.port if args.port is not None else 6380)]
    if args.unix_socket is not None:
        argv += ["--unix-socket", args.unix_socket]
    if args.normalize is not None:
        argv += ["--normalize", args.normalize]
    if args.ttl is not None:
        argv += ["--ttl", str(args.ttl)]
    if args.change_ttl:
        argv.append("--change-ttl")
    if args.no_gc:
        argv.append("--no-gc")
    if args.sync is not None:
        argv += ["--sync", args.sync]
    elif args.sync_writes:
        argv += ["--sync", "always"]
    if args.enable_flushdb:
        argv.append("--enable-flushdb")
    if args.password_file is not None:
        argv += ["--password-file", args.password_file]
    if max_value_bytes is not None:
        argv += ["--max-value-bytes", str(max_value_bytes)]
    for flag, value in (("--max-clients", args.max_clients),
                        ("--idle-timeout", args.idle_timeout),
                        ("--max-request-memory", args.max_request_memory),
                        ("--workers", args.workers),
                        ("--idle-exit", args.idle_exit),
                        ("--backup-dir", args.backup_dir)):
        if value is not None:
            argv += [flag, str(value)]
    return argv


def exec_server(argv: list[str]) -> NoReturn:
    """Replaces this process with corvane-server; raises OSError when it
    cannot be started."""
    os.execv(argv[0], argv)
