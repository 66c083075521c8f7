"""The `corvane` command: use a store from the shell.

    corvane [--db PATH] [--normalize MODE] [--ttl SECONDS [--change-ttl]] [--no-gc]
            [--sync-writes] COMMAND ...

The store options other than --db are taken by the commands that write
(put, rm, ingest, sweep, prune, evict, flush, compact, serve); commands
that only read (and backup) use the settings the store records.

Run `corvane --help` or `corvane COMMAND --help` for the commands.
"""

from __future__ import annotations

import argparse
import base64
import contextlib
import itertools
import json
import os
import re
import signal
import sys
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any, Literal, NoReturn

import corvane

from . import _cli_backup, _serve, _stdout, _store_lock, __version__
from ._console import HAVE_RICH, ingest_progress, print_table
from ._export import ExportDirectory, ExportError, safe_parts
from ._figures import FIGURES, in_group
from ._ingest import DEFAULT_MAX_VALUE_SIZE, IngestSummary, collect, ingest
from ._sizes import (count_argument, format_size, parse_size, seconds_argument,
                     size_argument)

PROG = "corvane"
DEFAULT_DB = "./corvane-data"

_NORMALIZE = {
    "none": corvane.NormalizationMode.NONE,
    "whitespace": corvane.NormalizationMode.WHITESPACE,
    "ascii": corvane.NormalizationMode.ASCII,
    "unicode": corvane.NormalizationMode.UNICODE,
}


class CommandError(Exception):
    """An expected failure: reported as one line on stderr, exit code 1."""


def _show(key: bytes) -> str:
    return key.decode("utf-8", "backslashreplace")


# What a plain listing writes as escapes: the control characters a
# terminal would act on (C0, DEL, and C1 as UTF-8), and the backslash.
_ESCAPED = re.compile(rb"[\x00-\x1f\x7f\\]|\xc2[\x80-\x9f]")
_NAMED_ESCAPES = {b"\n": b"\\n", b"\t": b"\\t", b"\r": b"\\r", b"\\": b"\\\\"}


def _escape_match(match: re.Match[bytes]) -> bytes:
    found = match.group()
    if len(found) == 2:  # a C1 control character in UTF-8
        return b"\\u%04x" % found[1]
    return _NAMED_ESCAPES.get(found, b"\\x%02x" % found[0])


def _key_line(key: bytes) -> bytes:
    """A key as one line of a listing: control characters (a newline above
    all) as backslash escapes and a backslash doubled, so that every key is
    one line and no two keys print alike; every other byte as it is."""
    return _ESCAPED.sub(_escape_match, key)


def _arg_bytes(text: str) -> bytes:
    # Command-line arguments arrive decoded with surrogateescape; this gives
    # back exactly the bytes that were typed.
    return os.fsencode(text)


def _warn(path: str, reason: str) -> None:
    # One line per warning, never wrapped, so that logs stay greppable.
    print(f"{PROG}: warning: skipped {path!r}: {reason}", file=sys.stderr)




def _open_mode(args: argparse.Namespace) -> Literal["write", "read", "follow"]:
    """How the command opens the store (corvane.open's mode): commands that
    only read open it read-only, and as a follower when another process
    writes it, saying so on stderr; --read-only opens it read-only for every
    command (never as a follower)."""
    if args.read_only:
        return "read"
    if not getattr(args, "reads_only", False):
        return "write"
    pid = _store_lock.writer_pid(os.fsencode(args.db))
    if pid is None:
        return "read"
    print(f"{PROG}: process {pid} is writing the store; reading it as a follower, "
          "as of now", file=sys.stderr)
    return "follow"


def _open(args: argparse.Namespace) -> corvane.Store:
    fields: dict[str, Any] = {
        # Only the commands that store something create a missing store: a
        # mistyped --db given to a read command reports it instead.
        "create_if_missing": getattr(args, "creates_store", False),
    }
    # Without --normalize or --ttl, a store opens with the normalization
    # and time to live it records (a new store: none of either).
    if args.normalize is not None:
        fields["normalization_mode"] = _NORMALIZE[args.normalize]
    if args.ttl is not None:
        fields["default_ttl_seconds"] = args.ttl
    if args.no_gc:
        fields["enable_gc"] = False
    if args.sync_writes:
        fields["sync_writes"] = True
    try:
        # The path's bytes as the command line gave them, also when they
        # are not UTF-8.
        return corvane.open(os.fsencode(args.db), mode=_open_mode(args), **fields)
    except (corvane.CorvaneError, ValueError) as e:
        # "IO error: store is in use by another process: <lock file>" says
        # it all without the code's name.
        text = str(e)
        if text.startswith("IO error: store is in use"):
            text = text.partition("IO error: ")[2]
        raise CommandError(f"cannot open store {args.db}: {text}") from None


def _ttl_text(seconds: int) -> str:
    return "no time to live" if seconds == 0 else f"a time to live of {seconds} s"


def _recorded_ttl(args: argparse.Namespace) -> int:
    """The time to live the store records (after a writable open, every
    store records one; 0: none)."""
    stored = corvane.Store._stored_settings(os.fsencode(args.db))
    return 0 if stored is None else int(stored["default_ttl_seconds"])


def _ttl_effect(store: corvane.Store, ttl: int) -> str:
    """What `store`, open with time to live `ttl`, reads as expired."""
    if ttl == 0:
        return "no object expires"
    expired = store.get_health()["expired_objects"]
    return (f"{expired:,} objects are older than {ttl} s and read as expired "
            "(sweep removes them)")


def _settle_ttl(args: argparse.Namespace, store: corvane.Store) -> None:
    """A --ttl other than the time to live the store records would hide or
    remove what was written under it: refused, saying what it would
    expire, unless --change-ttl records it."""
    if args.ttl is None or args.command == "set-ttl":
        return
    recorded = _recorded_ttl(args)
    if args.ttl == recorded:
        return
    change = (f"store {args.db} records {_ttl_text(recorded)}, and --ttl {args.ttl} "
              f"changes it: {_ttl_effect(store, args.ttl)}")
    if not args.change_ttl:
        raise CommandError(f"{change}. To change its time to live, run "
                           f"`{PROG} set-ttl {args.ttl}` or add --change-ttl")
    store._record_default_ttl(args.ttl)
    print(f"{PROG}: {change}; recorded {_ttl_text(args.ttl)}", file=sys.stderr)


def _print_table(rows: Sequence[tuple[str, Any]], as_json: bool) -> None:
    if as_json:
        _print_json(dict(rows))
        return
    print_table(rows)


def _print_json(fields: Mapping[str, Any]) -> None:
    print(json.dumps(dict(fields), indent=2))


def _json_key(key: bytes) -> str:
    # A key that is not UTF-8 keeps its bytes as lone surrogates
    # (os.fsdecode's form), which JSON writes as \udcXX escapes.
    return os.fsdecode(key)


# Commands. Each takes the parsed arguments and an open store; with --json
# each prints one JSON object (or list) with snake_case keys instead of text.

def cmd_put(args: argparse.Namespace, store: corvane.Store) -> None:
    if args.value is None or args.value == "-":
        value = sys.stdin.buffer.read()
    else:
        value = _arg_bytes(args.value)
    key = _arg_bytes(args.key)
    store.put(key, value, ttl=args.key_ttl)
    if args.json:
        _print_json({"key": _json_key(key), "value_bytes": len(value),
                     "key_ttl_seconds": args.key_ttl})


def cmd_get(args: argparse.Namespace, store: corvane.Store) -> None:
    key = _arg_bytes(args.key)
    value = store.get(key, None)
    if value is None:
        raise CommandError(f"not found: {_show(key)}")
    if args.json:
        try:
            _print_json({"key": _json_key(key), "value": value.decode()})
        except UnicodeDecodeError:
            _print_json({"key": _json_key(key),
                         "value_base64": base64.b64encode(value).decode()})
        return
    sys.stdout.buffer.write(value)
    sys.stdout.buffer.flush()


def cmd_rm(args: argparse.Namespace, store: corvane.Store) -> None:
    key = _arg_bytes(args.key)
    try:
        store.delete(key)
    except corvane.NotFoundError:
        raise CommandError(f"not found: {_show(key)}") from None
    if args.json:
        _print_json({"key": _json_key(key), "removed": True})


def cmd_ls(args: argparse.Namespace, store: corvane.Store) -> None:
    # Keys stream from one snapshot in batches: memory stays flat however
    # many there are.
    keys: Iterable[bytes] = store.keys(prefix=_arg_bytes(args.prefix), raw=True,
                                       live=args.live)
    if args.limit:
        # No store holds more keys than sys.maxsize, islice's largest stop.
        keys = itertools.islice(keys, min(args.limit, sys.maxsize))
    if args.json:
        print(json.dumps([_json_key(key) for key in keys], indent=2))
        return
    out = sys.stdout.buffer
    if args.null:
        for key in keys:
            out.write(key + b"\0")
    elif args.raw:
        for key in keys:
            out.write(key + b"\n")
    else:
        for key in keys:
            out.write(_key_line(key) + b"\n")
    out.flush()


def cmd_count(args: argparse.Namespace, store: corvane.Store) -> None:
    if args.live:
        if args.approx:
            raise CommandError("--live counts exactly; it cannot be combined with --approx")
        keys = sum(1 for _ in store.keys(raw=True, live=True))
    else:
        keys = store.count_keys(approximate=args.approx)
    values = store.count_unique_values(approximate=args.approx)
    if args.json:
        _print_json({"keys": keys, "unique_values": values})
        return
    _print_table([("live keys" if args.live else "keys", keys), ("unique values", values)],
                 as_json=False)


def cmd_ingest(args: argparse.Namespace, store: corvane.Store) -> None:
    skipped = 0

    def warn(path: str, reason: str) -> None:
        nonlocal skipped
        skipped += 1
        _warn(path, reason)

    show_progress = HAVE_RICH and sys.stderr.isatty() and not args.quiet
    total_files = total_bytes = 0
    if show_progress:
        # A first walk that only counts, so that the bar has a total; the
        # files themselves are listed and read as the second walk goes.
        for found in collect(args.paths, args.prefix, lambda path, reason: None, args.flat):
            total_files += 1
            total_bytes += found.size
    with _stop_on_interrupt() as stop_requested, \
            ingest_progress(show_progress, total_files, total_bytes) as progress:
        summary = ingest(store, collect(args.paths, args.prefix, warn, args.flat), warn,
                         progress, max_value_size=args.max_value_size, stop=stop_requested,
                         check_collisions=len(args.paths) > 1)
    store.flush()
    _print_ingest_summary(summary, skipped, args.json)
    if summary.interrupted:
        # Everything listed in the summary is stored; exit as an interrupted
        # command does.
        raise KeyboardInterrupt
    if summary.not_stored:
        # `corvane ingest DIR && rm -rf DIR` must not lose what was skipped.
        raise CommandError(f"{sum(summary.not_stored.values()):,} not stored: "
                           f"{_not_stored_reasons(summary)}; see the warnings above")


def _not_stored_reasons(summary: IngestSummary) -> str:
    return ", ".join(f"{count:,} {reason}"
                     for reason, count in sorted(summary.not_stored.items()))



@contextlib.contextmanager
def _stop_on_interrupt() -> Iterator[Callable[[], bool]]:
    """While the block runs, a first Ctrl-C (SIGINT) only asks the block to
    stop (the callable it gets turns true), so that it can finish what it
    has begun; a second one interrupts at once, as usual."""
    requested = False

    def on_interrupt(signum: int, frame: Any) -> None:
        nonlocal requested
        requested = True
        signal.signal(signal.SIGINT, signal.default_int_handler)
        print(f"{PROG}: stopping after the current batch (Ctrl-C again to stop at once)",
              file=sys.stderr)

    previous = signal.signal(signal.SIGINT, on_interrupt)
    try:
        yield lambda: requested
    finally:
        signal.signal(signal.SIGINT, previous)


def _print_ingest_summary(summary: IngestSummary, skipped: int, as_json: bool) -> None:
    seconds = max(summary.seconds, 1e-9)
    ratio = summary.dedup_ratio
    saved_share = summary.bytes_saved / summary.bytes_read if summary.bytes_read else 0.0
    if as_json:
        _print_json({
            "files": summary.files,
            "bytes_read": summary.bytes_read,
            "new_objects": summary.new_objects,
            "bytes_stored": summary.bytes_stored,
            # Bytes read over bytes newly stored; null when nothing new was.
            # Not "dedup_ratio", which is keys per object wherever the
            # store's figures are printed.
            "read_to_stored_ratio": ratio,
            "bytes_saved": summary.bytes_saved,
            "seconds": summary.seconds,
            "files_per_second": summary.files / seconds,
            "mb_per_second": summary.bytes_read / seconds / 1e6,
            "skipped": skipped,
            # Files (and directories) meant to be stored that were not, by
            # reason; the command then exits 1.
            "not_stored": dict(sorted(summary.not_stored.items())),
            "key_collisions": summary.collisions,
            "interrupted": summary.interrupted,
        })
        return
    shown_ratio = f"{ratio:.2f}x" if ratio is not None else "no new bytes"
    print(f"ingested {summary.files:,} files, {format_size(summary.bytes_read)} read "
          f"in {summary.seconds:.2f} s "
          f"({summary.files / seconds:,.0f} files/s, "
          f"{summary.bytes_read / seconds / 1e6:,.1f} MB/s)")
    print(f"  new objects           {summary.new_objects:,}")
    print(f"  bytes stored          {format_size(summary.bytes_stored)} "
          f"({summary.bytes_stored:,} B)")
    print(f"  read to stored ratio  {shown_ratio}")
    print(f"  bytes saved           {format_size(summary.bytes_saved)} ({saved_share:.1%})")
    if skipped:
        print(f"  skipped               {skipped:,} (see warnings)")
    if summary.not_stored:
        print(f"  not stored            {_not_stored_reasons(summary)}")
    if summary.collisions:
        print(f"  of them               {summary.collisions:,} with the key of an earlier "
              "file (--flat without distinct names?)")
    if summary.interrupted:
        print("  interrupted           the files above are stored; the rest was not read")


def _export_strip(prefix: bytes, exact: bool) -> bytes:
    """What export removes from the front of each key: the prefix itself
    when asked (--strip), else its part up to and including its last "/",
    so that a prefix never cuts a name ("python3" exports "python3-apt/x"
    as python3-apt/x, "docs/" and "docs/re" export "docs/readme" as
    readme)."""
    return prefix if exact else prefix[:prefix.rfind(b"/") + 1]


def cmd_export(args: argparse.Namespace, store: corvane.Store) -> None:
    prefix = _arg_bytes(args.prefix)
    strip = _export_strip(prefix, args.strip)
    written = 0
    skipped = 0
    try:
        directory = ExportDirectory(os.fsencode(args.dir))
    except OSError as e:
        raise CommandError(f"cannot export to {args.dir}: {e.strerror or e}") from None
    with directory:
        for key in store.list_keys_raw(0, prefix):
            parts = safe_parts(key[len(strip):])
            if parts is None:
                _warn(_show(key), "name would leave the export directory")
                skipped += 1
                continue
            value = store.get(key, None)
            if value is None:
                _warn(_show(key), "value no longer present")
                skipped += 1
                continue
            try:
                directory.write(parts, value)
            except ExportError as e:
                _warn(_show(key), str(e))
                skipped += 1
                continue
            written += 1
    if args.json:
        _print_json({"written": written, "skipped": skipped})
    else:
        print(f"exported {written:,} files to {_show(os.fsencode(args.dir))}" +
              (f", skipped {skipped:,}" if skipped else ""))
    if skipped:
        raise CommandError(f"skipped {skipped:,} of {written + skipped:,} keys (see warnings)")


# The blocks of `health` and `stats`: the groups of the store's table of
# figures (corvane._figures), each figure under its one name.
_BLOCKS = (("statistics", "health"), ("space usage", "space"), ("estimates", "estimate"))


def _health_blocks(store: corvane.Store,
                   groups: Sequence[str]) -> list[tuple[str, list[tuple[str, Any]]]]:
    """The figures of one report in `groups`, as (heading, rows); a figure
    shown in an earlier block is not repeated."""
    report = store.report()
    shown: set[str] = set()
    blocks: list[tuple[str, list[tuple[str, Any]]]] = []
    for heading, group in _BLOCKS:
        if group not in groups:
            continue
        figures = [f.name for f in in_group(group) if f.name not in shown]
        shown.update(figures)
        blocks.append((heading, [(name, report[name]) for name in figures]))
    return blocks


def _print_blocks(blocks: Sequence[tuple[str, Sequence[tuple[str, Any]]]],
                  as_json: bool) -> None:
    if as_json:
        _print_json({name: value for _, rows in blocks for name, value in rows})
        return
    # One table, so that every line has one width; each block under a row
    # of its own heading.
    print_table([row for heading, rows in blocks
                 for row in [(heading, ""), *((name.replace("_", " "), value)
                                              for name, value in rows)]])


def cmd_health(args: argparse.Namespace, store: corvane.Store) -> None:
    _print_blocks(_health_blocks(store, ("health", "space")), args.json)


def cmd_stats(args: argparse.Namespace, store: corvane.Store) -> None:
    _print_blocks(_health_blocks(store, ("health", "space", "estimate")), args.json)


# Problems listed by `check` in its text output; --json gives every problem
# the store reported.
CHECK_PROBLEMS_SHOWN = 20


def print_check(report: Mapping[str, Any], as_json: bool) -> bool:
    """Prints a report of Store.check(): as JSON, or its counters aligned
    followed by the first problems. Returns whether the store is consistent."""
    if as_json:
        print(json.dumps(dict(report), indent=2))
        return bool(report["consistent"])
    rows = [(name, value) for name, value in report.items()
            if name not in ("consistent", "problems", "recovery_drops")]
    _print_table(rows, as_json=False)
    drops: Sequence[str] = report.get("recovery_drops", [])
    if drops:
        print("dropped by log recovery at an earlier open (a torn end of the log):")
        for line in drops:
            print(f"  {line}")
    problems: Sequence[str] = report["problems"]
    if problems:
        print("problems:")
        for line in problems[:CHECK_PROBLEMS_SHOWN]:
            print(f"  {line}")
        more = max(int(report["faults"]), len(problems)) - min(len(problems),
                                                              CHECK_PROBLEMS_SHOWN)
        if more > 0:
            print(f"  ... and {more:,} more")
    return bool(report["consistent"])


def cmd_check(args: argparse.Namespace, store: corvane.Store) -> None:
    report = store.check(verify_content=args.verify_content)
    if not print_check(report, args.json):
        faults = int(report["faults"])
        raise CommandError(f"store is inconsistent: {faults:,} fault{'s' if faults != 1 else ''}")


def _report_removed(args: argparse.Namespace, removed: int) -> None:
    if args.json:
        _print_json({"removed_objects": removed})
    else:
        print(f"removed {removed:,} objects")


def cmd_sweep(args: argparse.Namespace, store: corvane.Store) -> None:
    removed = store.sweep()
    if not args.keys:
        _report_removed(args, removed)
        return
    # After the objects: keys of objects this sweep removed dangle too.
    removed_keys = store.remove_dangling_keys()
    if args.json:
        _print_json({"removed_objects": removed, "removed_keys": removed_keys})
    else:
        print(f"removed {removed:,} objects and {removed_keys:,} dangling keys")


def cmd_prune(args: argparse.Namespace, store: corvane.Store) -> None:
    _report_removed(args, store.prune(args.max_age, args.max_idle))


def cmd_evict(args: argparse.Namespace, store: corvane.Store) -> None:
    # The running total starts at 0 on open: count the stored objects first
    # so that eviction sees the whole store.
    store.recount_total_bytes()
    evicted = store.evict_lru(args.target_bytes)
    if args.json:
        _print_json({"evicted_objects": evicted, "remaining_bytes": store.total_bytes})
    else:
        print(f"evicted {evicted:,} objects; {format_size(store.total_bytes)} remain")


def cmd_recount(args: argparse.Namespace, store: corvane.Store) -> None:
    total = store.recount_total_bytes()
    if args.json:
        _print_json({"total_bytes": total})
    else:
        print(f"{total:,} bytes in stored objects ({format_size(total)})")


def cmd_set_ttl(args: argparse.Namespace, store: corvane.Store) -> None:
    # The store is open with the new time to live (args.ttl).
    recorded = _recorded_ttl(args)
    effect = _ttl_effect(store, args.ttl)
    if args.ttl != recorded:
        store._record_default_ttl(args.ttl)
    if args.json:
        _print_json({"default_ttl_seconds": args.ttl, "previous_ttl_seconds": recorded})
    else:
        print(f"store {args.db}: {_ttl_text(args.ttl)} (was {_ttl_text(recorded)}); {effect}")


def cmd_flush(args: argparse.Namespace, store: corvane.Store) -> None:
    store.flush()
    if args.json:
        _print_json({"flushed": True})


def cmd_serve(args: argparse.Namespace) -> NoReturn:
    if args.sync_writes and args.sync not in (None, "always"):
        raise CommandError(f"--sync-writes is --sync always, not --sync {args.sync}")
    max_value_bytes = None
    if args.max_value_bytes is not None:
        try:
            max_value_bytes = parse_size(args.max_value_bytes)
        except ValueError as e:
            raise CommandError(f"--max-value-bytes: {e}") from None
    argv = _serve.server_argv(args, max_value_bytes)
    try:
        _serve.exec_server(argv)
    except OSError as e:
        raise CommandError(f"cannot start {argv[0]}: {e.strerror or e}") from None


def _table_and_wal_bytes(store: corvane.Store) -> int:
    usage = store.disk_usage()
    return int(usage["table_bytes"] + usage["wal_bytes"])


def cmd_compact(args: argparse.Namespace, store: corvane.Store) -> None:
    # The files compaction rewrites: table_bytes + wal_bytes.
    before = _table_and_wal_bytes(store)
    store.compact()
    after = _table_and_wal_bytes(store)
    if args.json:
        _print_json({"bytes_before": before, "bytes_after": after})
    else:
        print(f"compacted: {format_size(before)} before, {format_size(after)} after")


# The store options only commands that write take: each changes what a
# command does to the store. Commands that only read take none of them and
# use what the store records.
_WRITE_OPTIONS = {"normalize": "--normalize", "ttl": "--ttl", "change_ttl": "--change-ttl",
                  "no_gc": "--no-gc", "sync_writes": "--sync-writes"}


def _add_store_options(parser: argparse.ArgumentParser, defaults: bool,
                       writes: bool = True) -> None:
    """The store options, accepted before the command and after it (those
    of _WRITE_OPTIONS only by the commands that write). Only the top-level
    parser has defaults: a command's parser must not overwrite a value
    given before the command."""
    def default(value: Any) -> Any:
        return value if defaults else argparse.SUPPRESS

    parser.add_argument("--db", metavar="PATH", default=default(DEFAULT_DB),
                        help=f"store directory (default: {DEFAULT_DB})")
    if not writes:
        return
    parser.add_argument("--normalize", choices=sorted(_NORMALIZE), default=default(None),
                        help="text normalization applied before hashing; a store keeps the "
                             "one it was created with (default: the store's, none for a new "
                             "store)")
    parser.add_argument("--ttl", metavar="SECONDS", type=count_argument, default=default(None),
                        help="time to live of stored objects, 0 for none; a store records "
                             "the one it was created with and refuses another unless "
                             "--change-ttl is given (default: the store's, none for a new "
                             "store)")
    parser.add_argument("--change-ttl", action="store_true", default=default(False),
                        help="record --ttl as the store's time to live (as `set-ttl` does)")
    parser.add_argument("--no-gc", action="store_true", default=default(False),
                        help="keep unreferenced objects until `sweep`")
    parser.add_argument("--sync-writes", action="store_true", default=default(False),
                        help="make each write durable against power loss before going on "
                             "(a sync of the log per write; without it the command's "
                             "writes are synced when it ends)")


def _check_store_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Refuses, as a usage error, an option of _WRITE_OPTIONS given before a
    command that does not take it."""
    if getattr(args, "writes", True):
        if args.change_ttl and args.ttl is None:
            parser.error("--change-ttl needs --ttl SECONDS, the time to live to record")
        return
    for name, flag in _WRITE_OPTIONS.items():
        if getattr(args, name) not in (None, False):
            parser.error(f"{args.command} takes no {flag}: it uses the settings the "
                         "store records")


def _add_read_only(parser: argparse.ArgumentParser, defaults: bool) -> None:
    parser.add_argument(
        "--read-only", action="store_true",
        default=False if defaults else argparse.SUPPRESS,
        help="open the store read-only, as it is at the start, even while another "
             "process writes it; commands that write then fail (default: reading "
             "commands open it read-only, or as a follower of a running writer)")


def _figures_help() -> str:
    """What `health` and `stats` print, from the store's table of figures."""
    lines = ["figures (one walk of the store; `stats` adds the estimates):"]
    width = max(len(f.name) for f in FIGURES) + 2
    for heading, group in _BLOCKS:
        lines.append(f"\n{heading}:")
        lines += [f"  {f.name.replace('_', ' '):<{width}}{f.meaning}"
                  for f in in_group(group)
                  if group == "health" or "health" not in f.groups]
    lines.append("\n--json prints the same figures in one object, with these names in "
                 "snake_case.")
    return "\n".join(lines)


HEALTH_FIGURES = _figures_help()


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="A key-value store that keeps each distinct value once.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    _add_store_options(parser, defaults=True)
    _add_read_only(parser, defaults=True)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name: str, handler: Callable[[argparse.Namespace, corvane.Store], None],
                help_text: str, json_help: str | None = "print JSON",
                reads: bool = False, writes: bool | None = None,
                details: str | None = None) -> argparse.ArgumentParser:
        # `writes`: the command takes the options of _WRITE_OPTIONS
        # (default: those that do not only read).
        # `details` follows the one-line help in the command's own --help,
        # laid out as written.
        if details is None:
            sub = commands.add_parser(name, help=help_text, description=help_text)
        else:
            sub = commands.add_parser(name, help=help_text,
                                      description=f"{help_text}\n\n{details}",
                                      formatter_class=argparse.RawDescriptionHelpFormatter)
        takes_options = not reads if writes is None else writes
        _add_store_options(sub, defaults=False, writes=takes_options)
        _add_read_only(sub, defaults=False)
        sub.set_defaults(handler=handler, reads_only=reads, writes=takes_options)
        if json_help is not None:
            sub.add_argument("--json", action="store_true", help=json_help)
        return sub

    sub = command("put", cmd_put, "store VALUE (or standard input) under KEY")
    sub.set_defaults(creates_store=True)
    sub.add_argument("key", metavar="KEY")
    sub.add_argument("value", metavar="VALUE", nargs="?",
                     help="the value; read from standard input when omitted or '-'")
    sub.add_argument("--key-ttl", metavar="SECONDS", type=seconds_argument, default=None,
                     help="KEY expires SECONDS from now (it then reads as missing, and "
                          "`sweep` removes it); without it KEY never expires. Unlike "
                          "--ttl, the store's time to live of every object, it concerns "
                          "this key alone")
    sub = command("get", cmd_get, "write the value under KEY to standard output", reads=True)
    sub.add_argument("key", metavar="KEY")
    sub = command("rm", cmd_rm, "remove KEY")
    sub.add_argument("key", metavar="KEY")
    sub = command("ls", cmd_ls,
                  "list keys in byte order, one per line (control characters and "
                  "backslashes escaped; -0 or --raw for the exact bytes)", json_help=None,
                  reads=True)
    sub.add_argument("--prefix", metavar="P", default="", help="only keys starting with P")
    sub.add_argument("--limit", metavar="N", type=count_argument, default=0,
                     help="at most N keys (default: all)")
    sub.add_argument("--live", action="store_true",
                     help="leave out dangling keys (whose value maintenance removed)")
    form = sub.add_mutually_exclusive_group()
    form.add_argument("-0", "--null", action="store_true",
                      help="end each key with a NUL byte instead of a newline, unescaped "
                           "(for xargs -0)")
    form.add_argument("--raw", action="store_true",
                      help="print each key's bytes unescaped, one per line")
    form.add_argument("--json", action="store_true", help="print a JSON list of the keys")
    sub = command("count", cmd_count, "count keys and unique values", reads=True)
    sub.add_argument("--approx", action="store_true",
                     help="constant-time estimates instead of exact counts")
    sub.add_argument("--live", action="store_true",
                     help="count only keys whose value is still stored (no dangling keys)")
    sub = command("ingest", cmd_ingest,
                  "store every file under PATH..., keyed by its relative path")
    sub.set_defaults(creates_store=True)
    sub.add_argument("paths", metavar="PATH", nargs="+")
    sub.set_defaults(check=_check_ingest_roots)
    sub.add_argument("--prefix", metavar="P", default="", help="prepend P to every key")
    sub.add_argument("--flat", action="store_true",
                     help="with several PATHs, key files by their path within their PATH "
                          "alone (default: under each directory's own name); a file whose "
                          "key an earlier one had is skipped with a warning")
    sub.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    sub.add_argument("--max-value-size", metavar="N", type=size_argument,
                     default=DEFAULT_MAX_VALUE_SIZE,
                     help="skip (with a warning) files larger than N, e.g. 1GiB "
                          f"(default: {format_size(DEFAULT_MAX_VALUE_SIZE)})")
    sub = command("export", cmd_export,
                  "write the values of keys starting with PREFIX as files under DIR, "
                  "named by the key without PREFIX's directory part (up to its last /)",
                  reads=True)
    sub.add_argument("prefix", metavar="PREFIX")
    sub.add_argument("dir", metavar="DIR")
    sub.add_argument("--strip", action="store_true",
                     help="remove all of PREFIX from the names, also where it ends inside "
                          "a name")
    command("health", cmd_health, "show the store's statistics and its space usage",
            reads=True, details=HEALTH_FIGURES)
    command("stats", cmd_stats, "show the figures of `health` and RocksDB's estimates",
            reads=True, details=HEALTH_FIGURES)
    sub = command("check", cmd_check,
                  "check that the store's records agree; exit 1 when they do not",
                  reads=True)
    sub.add_argument("--verify-content", action="store_true",
                     help="also re-hash every value to find changed bytes")
    sub = command("sweep", cmd_sweep, "remove orphaned and expired objects")
    sub.add_argument("--keys", action="store_true",
                     help="then remove dangling keys: keys whose value maintenance removed "
                          "(sweep, prune, evict), which get cannot read")
    sub = command("prune", cmd_prune, "remove objects by age or idle time")
    sub.add_argument("--max-age", metavar="S", type=count_argument, default=0,
                     help="remove objects created more than S seconds ago")
    sub.add_argument("--max-idle", metavar="S", type=count_argument, default=0,
                     help="remove objects not read for more than S seconds")
    sub = command("evict", cmd_evict,
                  "remove least recently used objects until the store fits a size")
    sub.add_argument("--target-bytes", metavar="N", type=size_argument, required=True,
                     help="size to shrink to, e.g. 500000, 10MB or 1GiB")
    command("recount", cmd_recount, "recount the bytes held by stored objects", reads=True)
    sub = commands.add_parser(
        "serve", help="serve the store to Redis clients (runs corvane-server)",
        description="Serve the store over the Redis protocol until SIGTERM or SIGINT.")
    _add_store_options(sub, defaults=False)
    _serve.add_arguments(sub)
    sub.set_defaults(run_alone=cmd_serve)
    sub = command("set-ttl", cmd_set_ttl,
                  "record SECONDS as the store's time to live (0: none), saying what "
                  "it expires; later commands, corvane.open and corvane serve use it",
                  writes=False)
    sub.add_argument("seconds", metavar="SECONDS", type=count_argument)
    sub.set_defaults(check=_opens_with_the_new_ttl)
    command("flush", cmd_flush, "make every write durable")
    command("compact", cmd_compact, "return the space of removed objects to the file system")
    _cli_backup.add_command(command)
    return parser


def _opens_with_the_new_ttl(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    # set-ttl opens the store with the time to live it records, to count
    # what that expires.
    args.ttl = args.seconds


def _check_ingest_roots(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    for path in args.paths:
        if not os.path.lexists(path):
            parser.error(f"no such file or directory: {path}")


def main(argv: Sequence[str] | None = None) -> int:
    # Every command, --help included: output that cannot be written is a
    # failure of the command.
    with _stdout.reporting_failures(PROG):
        return _run(argv)


def _run(argv: Sequence[str] | None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    # Checks of the arguments that need the file system, before the store
    # is opened (or created).
    _check_store_options(parser, args)
    check = getattr(args, "check", None)
    if check is not None:
        check(parser, args)
    try:
        if getattr(args, "run_alone", None) is not None:
            # A command that opens no store here (serve: the server does).
            if args.read_only:
                parser.error(f"{args.command} has no --read-only")
            args.run_alone(args)
            return 0
        store = _open(args)
        try:
            _settle_ttl(args, store)
            args.handler(args, store)
        except BaseException:
            store.close()
            raise
        # A close that could not make the writes durable fails the command.
        store.close_checked()
    except CommandError as e:
        _fail(str(e))
    except corvane.CorvaneError as e:
        _fail(str(e))
    except KeyboardInterrupt:
        return 130
    return 0


def _fail(message: str) -> NoReturn:
    print(f"{PROG}: {message}" if not message.startswith("not found: ") else message,
          file=sys.stderr)
    sys.exit(1)


if __name__ == "__main__":
    sys.exit(main())
