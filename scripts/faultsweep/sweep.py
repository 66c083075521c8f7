"""System-call faults injected into corvane's write paths, one at a time.

For each workload (workload.py) and each fault below, the sweep first runs
the workload under strace without faults to count, per thread, the calls
the fault applies to; then runs it once for each chosen N with the Nth
call of every thread failing (`strace -f -e inject=SYSCALL:error=E:when=N`,
strace counting per system call and per thread). After each run:

- the workload ended with success or with an error reported to it (never
  a signal, a hang, or a success that lost something);
- the store passes `check` with its contents verified when opened
  read-only (as `corvane check --verify-content` sees it), then opens
  for writing without faults, holds every state the workload was told
  had happened (its acknowledgement log), passes `check` again and takes
  a write and a checked close.

By default a few N spread over each range are run (the CI size); --full
runs every N. Exits 1 when a run broke one of the rules above, printing
how to repeat it (and keeping its directory, with strace's log).
"""

from __future__ import annotations

import argparse
import collections
import json
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import corvane

from ack_log import State, digest, expected_state, value_for
from workload import LARGE_THRESHOLD, WORKLOADS, open_store

HERE = Path(__file__).resolve().parent
# fault name -> (system calls, errno). Counting is per system call, so
# each call of a set fails at its own Nth.
FAULTS: dict[str, tuple[tuple[str, ...], str]] = {
    "fsync": (("fsync",), "EIO"),
    "fdatasync": (("fdatasync",), "EIO"),
    "rename": (("rename", "renameat", "renameat2"), "EIO"),
    "write-enospc": (("write", "pwrite64", "writev"), "ENOSPC"),
    "write-eio": (("write", "pwrite64", "writev"), "EIO"),
    "openat-emfile": (("openat",), "EMFILE"),
    "fallocate": (("fallocate",), "ENOSPC"),
    "ftruncate": (("ftruncate",), "EIO"),
}
TRACED = sorted({call for calls, _ in FAULTS.values() for call in calls})
# The errors a workload may be told of: the store's own, and the operating
# system's (ingest reports unreadable files through its exit status).
REPORTED = {"IOError", "ExitStatus"}
RUN_TIMEOUT = 180
SYSCALL_LINE = re.compile(r"^(\d+)\s+(\w+)\(")


@dataclass
class Run:
    workload: str
    fault: str | None
    nth: int
    problems: list[str] = field(default_factory=list)
    injected: bool = False
    status: int = 0
    error: str | None = None
    seconds: float = 0.0


def make_base(root: Path) -> dict[str, State]:
    """A store holding data acknowledged before any fault, and the tree
    `corvane ingest` reads; returns the store's key states."""
    before = {"before-small": value_for("before-small", 0, 100),
              "before-large": value_for("before-large", 0, 32 << 10),
              "put-5": value_for("put-5", 0, 100)}
    store = open_store(str(root / "db"))
    store.put_many(before)
    store.close_checked()
    tree = root / "tree"
    (tree / "sub").mkdir(parents=True)
    for i in range(12):
        folder = tree / "sub" if i % 3 else tree
        # Every fourth file repeats an earlier one's content.
        (folder / f"file-{i}.txt").write_bytes(value_for("tree", 0 if i % 4 == 0 else i, 3000))
    return {key: digest(value) for key, value in before.items()}


def store_state(db: Path) -> dict[str, State]:
    store = open_store(str(db))
    try:
        return {key.decode(): digest(store[key]) for key in store.keys(raw=True)}
    finally:
        store.close_checked()


def run_workload(base: Path, workload: str, fault: str | None, nth: int,
                 python: str, ack_prefix: str = "") -> tuple[Run, Path, list[str]]:
    """Runs `workload` in a copy of `base`, strace attached once its
    start-up is over; returns the run, its directory and its log lines."""
    run = Run(workload, fault, nth)
    work = Path(tempfile.mkdtemp(prefix=f"faultsweep-{workload}-"))
    shutil.copytree(base, work, dirs_exist_ok=True)
    ack_path = work / "acknowledged.log"
    ack_path.write_text(ack_prefix)
    trace = work / "strace.log"
    if fault is None:
        inject = ["-e", "trace=" + ",".join(TRACED)]
    else:
        calls, errno = FAULTS[fault]
        inject = ["-e", "trace=" + ",".join(calls),
                  "-e", f"inject={','.join(calls)}:error={errno}:when={nth}"]
    ack_fd = os.open(ack_path, os.O_WRONLY | os.O_DSYNC)
    start = time.monotonic()
    try:
        driver = subprocess.Popen(
            [python, str(HERE / "workload.py"), workload, str(work / "db"), str(ack_fd)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            pass_fds=(ack_fd,), text=True)
    finally:
        os.close(ack_fd)
    assert driver.stdout is not None
    if driver.stdout.readline().strip() != "ready":
        driver.kill()
        raise RuntimeError(f"{workload} did not start: {driver.communicate()[1]}")
    command = ["strace", "-f", "-qq", "-o", str(trace), *inject, "-p", str(driver.pid)]
    tracer = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    wait_traced(driver.pid, tracer)
    try:
        _, stderr = driver.communicate("go\n", timeout=RUN_TIMEOUT)
        run.status = driver.returncode
    except subprocess.TimeoutExpired:
        driver.kill()
        _, stderr = driver.communicate()
        run.status = driver.returncode
        run.problems.append(f"hung for {RUN_TIMEOUT}s")
    tracer.wait(timeout=60)
    run.seconds = time.monotonic() - start
    (work / "stderr.txt").write_text(stderr)
    log = trace.read_text(errors="replace")
    run.injected = "INJECTED" in log
    if run.status < 0:
        run.problems.append(f"killed by signal {-run.status}: {stderr[-2000:]}")
    return run, work, log.splitlines()


def wait_traced(pid: int, tracer: subprocess.Popen[str]) -> None:
    deadline = time.monotonic() + 60
    status = Path(f"/proc/{pid}/status")
    while time.monotonic() < deadline:
        if tracer.poll() is not None:
            raise RuntimeError(f"strace could not attach: {tracer.stderr.read() if tracer.stderr else ''}")
        fields = dict(line.split(":", 1) for line in status.read_text().splitlines())
        if int(fields["TracerPid"]) != 0:
            return
        time.sleep(0.01)
    raise RuntimeError("strace did not attach within 60 s")


def check_run(run: Run, work: Path, before: dict[str, State]) -> None:
    """Adds to run.problems what the store or the workload's report broke."""
    outcome = expected_state(before, (work / "acknowledged.log").read_text().splitlines(True))
    run.error = outcome.error
    if run.status == 0 and not outcome.done:
        run.problems.append("exited 0 without finishing its operations")
    if run.status > 0 and outcome.error is None:
        run.problems.append(f"exited {run.status} without an error reported")
    if outcome.error and outcome.error.split(":")[0] not in REPORTED:
        run.problems.append(f"reported as {outcome.error}")
    # As `corvane check --verify-content` sees the store right after the
    # fault: read-only, before a writable open has recovered anything.
    try:
        with corvane.open(str(work / "db"), mode="read") as reader:
            report = reader.check(verify_content=True)
        if not report["consistent"]:
            run.problems.append(f"read-only check: {report['problems'][:5]}")
    except corvane.CorvaneError as error:
        run.problems.append(f"no read-only open: {type(error).__name__}: {error}")
    try:
        store = open_store(str(work / "db"))
    except corvane.CorvaneError as error:
        run.problems.append(f"the store does not open: {type(error).__name__}: {error}")
        return
    try:
        for key, state in outcome.certain.items():
            found = store.get(key, None)
            if (digest(found) if found is not None else None) != state:
                run.problems.append(f"{key!r}: {state and 'acknowledged value'} lost")
        for key, states in outcome.either.items():
            found = store.get(key, None)
            if (digest(found) if found is not None else None) not in states:
                run.problems.append(f"{key!r}: neither its earlier nor its new value")
        report = store.check(verify_content=True)
        if not report["consistent"]:
            run.problems.append(f"check: {report['problems'][:5]}")
        store.put("after-the-fault", b"written")
    finally:
        try:
            store.close_checked()
        except corvane.CorvaneError as error:
            run.problems.append(f"close after the fault: {error}")


def thread_counts(lines: list[str]) -> dict[str, int]:
    """The most calls of each traced system call made by one thread."""
    counts: collections.Counter[tuple[str, str]] = collections.Counter()
    for line in lines:
        if match := SYSCALL_LINE.match(line):
            counts[(match[1], match[2])] += 1
    most: dict[str, int] = collections.defaultdict(int)
    for (_, call), count in counts.items():
        most[call] = max(most[call], count)
    return most


def chosen(last: int, points: int | None) -> list[int]:
    """N from 1 to `last`: all of them, or `points` spread evenly."""
    if points is None or last <= points:
        return list(range(1, last + 1))
    return sorted({1 + round(i * (last - 1) / (points - 1)) for i in range(points)})


def sweep(args: argparse.Namespace) -> int:
    started = time.monotonic()
    root = Path(tempfile.mkdtemp(prefix="faultsweep-base-"))
    before = make_base(root)
    plans: list[tuple[str, str, int, str]] = []
    for workload in args.workloads:
        run, work, lines = run_workload(root, workload, None, 0, args.python)
        if run.status != 0 or run.problems:
            print(f"{workload} fails without faults: {run.problems} "
                  f"{(work / 'acknowledged.log').read_text()[-500:]}", file=sys.stderr)
            return 1
        prefix = ""
        if workload == "ingest":  # what ingest stores, acknowledged by its exit status
            changes = {k: v for k, v in store_state(work / "db").items() if before.get(k) != v}
            prefix = expected_prefix(changes)
        shutil.rmtree(work)
        most = thread_counts(lines)
        for fault in args.faults:
            last = max(most.get(call, 0) for call in FAULTS[fault][0])
            numbers = args.nth or chosen(last, args.points)
            plans += [(workload, fault, n, prefix) for n in numbers]
            print(f"{workload:9} {fault:14} calls per thread: {last:4}  runs: "
                  f"{len(numbers)}", flush=True)
    runs: list[Run] = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for run in pool.map(lambda plan: one_run(root, before, args.python, *plan), plans):
            runs.append(run)
            if run.problems:
                print(f"FAILED {run.workload} {run.fault} N={run.nth}: {run.problems}\n"
                      f"  repeat: scripts/faultsweep.sh --workload {run.workload} "
                      f"--fault {run.fault} --nth {run.nth}", flush=True)
    shutil.rmtree(root)
    summarize(runs, time.monotonic() - started)
    return 1 if any(run.problems for run in runs) else 0


def expected_prefix(changes: dict[str, State]) -> str:
    return json.dumps({"try": changes}, separators=(",", ":")) + "\n"


def one_run(root: Path, before: dict[str, State], python: str, workload: str, fault: str,
            nth: int, prefix: str) -> Run:
    run, work, _ = run_workload(root, workload, fault, nth, python, prefix)
    check_run(run, work, before)
    if run.problems:
        print(f"  kept for inspection: {work}", flush=True)
    else:
        shutil.rmtree(work)
    return run


def summarize(runs: list[Run], seconds: float) -> None:
    table: dict[tuple[str, str], collections.Counter[str]] = collections.defaultdict(
        collections.Counter)
    for run in runs:
        row = table[(run.workload, run.fault or "")]
        row["runs"] += 1
        row["injected"] += run.injected
        row["reported"] += run.injected and run.status != 0
        row["failed"] += bool(run.problems)
    print(f"\n{'workload':9} {'fault':14} {'runs':>5} {'injected':>8} {'reported':>8} "
          f"{'failed':>6}")
    for (workload, fault), row in sorted(table.items()):
        print(f"{workload:9} {fault:14} {row['runs']:5} {row['injected']:8} "
              f"{row['reported']:8} {row['failed']:6}")
    failed = sum(bool(run.problems) for run in runs)
    print(f"\n{len(runs)} runs, {sum(r.injected for r in runs)} with a fault injected, "
          f"{failed} failed, {seconds:.0f} s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--full", action="store_true", help="every N, not a few per fault")
    parser.add_argument("--points", type=int, default=4,
                        help="N per workload and fault without --full (default 4)")
    parser.add_argument("--nth", type=int, action="append",
                        help="only this N (repeatable), as a failed run prints")
    parser.add_argument("--jobs", type=int, default=2, help="runs at once (default 2)")
    parser.add_argument("--workload", dest="workloads", action="append",
                        choices=sorted(WORKLOADS), help="only these (repeatable)")
    parser.add_argument("--fault", dest="faults", action="append", choices=sorted(FAULTS),
                        help="only these (repeatable)")
    args = parser.parse_args()
    args.workloads = args.workloads or list(WORKLOADS)
    args.faults = args.faults or list(FAULTS)
    args.points = None if args.full else args.points
    args.python = sys.executable
    if shutil.which("strace") is None:
        print("faultsweep: strace is not installed (scripts/setup.sh installs it)",
              file=sys.stderr)
        return 2
    return sweep(args)


if __name__ == "__main__":
    sys.exit(main())
