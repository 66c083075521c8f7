"""Several processes on one store: one writer, any number of readers.

Readers open the store read-only (as it is at the open) or as followers
(that catch up with the writer); they take no lock and write nothing into
the store's directory. A second writer is refused at once with corvane.IOError
naming the lock file, and the first goes on undisturbed. Every process
here is a real one; every wait is bounded, and a process still running at
the end of a test is killed with its process group.
"""

from __future__ import annotations

import hashlib
import os
import pathlib
import selectors
import shutil
import signal
import subprocess
import sys
import textwrap
from collections.abc import Iterator

import pytest

import corvane

TIMEOUT = 120

# A writer that commits batches until the file argv[2] exists (and at most
# 3,000, then holds the store open until then): ten keys a batch over seven
# values (so that keys share objects), and every third batch deletes three
# keys of an earlier one. It prints "ready" after its first commit, and the
# number of batches it committed at the end.
CONTINUOUS_WRITER = """
import os, sys, time
import corvane

store = corvane.open(sys.argv[1])
stop = sys.argv[2]
batch = 0
while not os.path.exists(stop):
    if batch == 3_000:
        time.sleep(0.01)
        continue
    store.put_many({f"k{batch}-{j}": f"value {(batch + j) % 7}" for j in range(10)})
    if batch % 3 == 2:
        for j in range(3):
            store.delete(f"k{batch - 2}-{j}")
    if batch == 0:
        print("ready", flush=True)
    batch += 1
store.close()
print(batch, flush=True)
"""

# A writer driven over standard input: "put KEY VALUE" answers "ok" once the
# put committed; end of input closes the store.
DRIVEN_WRITER = """
import sys
import corvane

store = corvane.open(sys.argv[1])
print("ready", flush=True)
for line in sys.stdin:
    _, key, value = line.split()
    store.put(key, value)
    print("ok", flush=True)
store.close()
"""

# A writer that puts a batch and compacts every family, over and over, until
# the file argv[2] exists: each round writes new table files and removes the
# ones they replace. It prints "ready" after its first round, and the
# number of rounds at the end.
COMPACTING_WRITER = """
import os, sys
import corvane

store = corvane.open(sys.argv[1])
stop = sys.argv[2]
rounds = 0
while not os.path.exists(stop):
    store.put_many({f"k{rounds % 40}-{j}": f"value {rounds} {j}" for j in range(20)})
    store.compact()
    if rounds == 0:
        print("ready", flush=True)
    rounds += 1
store.close()
print(rounds, flush=True)
"""

# A reader that checks argv[3] views of the store, each a fresh read-only
# open ("read") or a catch-up of one follower ("follow"): in each, every
# listed key has its value, the counts agree with the listing and with the
# objects the keys map to, and check() finds the records consistent.
READER = """
import sys
import corvane

path, mode, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
follower = corvane.open(path, mode="follow") if mode == "follow" else None
seen = set()
for _ in range(rounds):
    store = follower or corvane.open(path, mode="read")
    if follower:
        follower.catch_up()
    keys = store.list_keys_raw()
    values = store.get_many(keys)
    missing = [k for k, v in zip(keys, values) if v is None]
    assert not missing, f"keys without their object: {missing[:5]}"
    assert store.count_keys() == len(keys), (store.count_keys(), len(keys))
    objects = {store.get_object_id(k) for k in keys}
    assert store.count_unique_values() == len(objects)
    report = store.check()
    assert report["consistent"], report["problems"]
    assert store.read_only
    seen.add(len(keys))
    if not follower:
        store.close()
if follower:
    follower.close()
print(len(seen))
"""


def start(script: str, *args: str) -> subprocess.Popen[str]:
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), *args],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True,
    )


def read_line(process: subprocess.Popen[str], timeout: float = TIMEOUT) -> str:
    """The next line `process` prints, waiting at most `timeout` seconds."""
    assert process.stdout is not None
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout):
            pytest.fail(f"no line from the process within {timeout} s")
    line = process.stdout.readline()
    assert line, f"the process ended: {process.stderr.read() if process.stderr else ''}"
    return line.strip()


def finish(process: subprocess.Popen[str]) -> str:
    """Closes the standard input of `process` (a driven writer ends then),
    waits (bounded) for it to end with status 0 and returns the rest of its
    output."""
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"process did not end within {TIMEOUT} s")
    assert process.returncode == 0, err
    return out


@pytest.fixture
def processes() -> Iterator[list[subprocess.Popen[str]]]:
    """Processes a test starts; any still running at its end are killed."""
    started: list[subprocess.Popen[str]] = []
    yield started
    for process in started:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()


def tree_digest(path: pathlib.Path) -> dict[str, str]:
    """Name -> SHA-256 of every file under `path`."""
    return {
        str(file.relative_to(path)): hashlib.sha256(file.read_bytes()).hexdigest()
        for file in sorted(path.rglob("*")) if file.is_file()
    }


@pytest.fixture
def scratch_tmpdir(tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch) -> pathlib.Path:
    """$TMPDIR for this test: followers keep their scratch files there."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    return scratch


def test_readers_beside_a_writer_see_consistent_views(
        tmp_path: pathlib.Path, processes: list[subprocess.Popen[str]]) -> None:
    db, stop = tmp_path / "db", tmp_path / "stop"
    corvane.open(db).close()
    writer = start(CONTINUOUS_WRITER, str(db), str(stop))
    processes.append(writer)
    assert read_line(writer) == "ready"
    readers = [start(READER, str(db), mode, "25") for mode in ("read", "follow")]
    processes.extend(readers)
    for reader in readers:
        finish(reader)
    stop.touch()
    assert int(finish(writer)) > 1
    with corvane.open(db, mode="read") as store:
        assert store.check()["consistent"]


@pytest.mark.parametrize("mode", ["read", "follow"])
def test_opens_racing_compactions_never_report_damage(
        tmp_path: pathlib.Path, processes: list[subprocess.Popen[str]],
        scratch_tmpdir: pathlib.Path, mode: str) -> None:
    # The writer removes table files while each open reads the MANIFEST and
    # opens the files it names: an open that loses the race is made again,
    # and an error, if every attempt lost, is an IOError that says to open
    # again, never a CorruptionError.
    db, stop = tmp_path / "db", tmp_path / "stop"
    corvane.open(db).close()
    writer = start(COMPACTING_WRITER, str(db), str(stop))
    processes.append(writer)
    assert read_line(writer) == "ready"
    for _ in range(60):
        try:
            with corvane.open(db, mode=mode) as store:
                report = store.check()
                assert report["consistent"], report["problems"]
        except corvane.IOError as e:
            assert str(e).endswith("open again"), e
    stop.touch()
    assert int(finish(writer)) > 1


def test_follower_sees_each_commit_within_one_catch_up(
        tmp_path: pathlib.Path, processes: list[subprocess.Popen[str]],
        scratch_tmpdir: pathlib.Path) -> None:
    db = tmp_path / "db"
    corvane.open(db).close()
    writer = start(DRIVEN_WRITER, str(db))
    processes.append(writer)
    assert read_line(writer) == "ready"
    assert writer.stdin is not None
    with corvane.open(db, mode="follow") as follower:
        assert follower.read_only
        for i in range(20):
            writer.stdin.write(f"put key-{i} value-{i % 3}\n")
            writer.stdin.flush()
            assert read_line(writer) == "ok"
            follower.catch_up()
            assert follower.get(f"key-{i}", decode=True) == f"value-{i % 3}"
            assert follower.count_keys() == i + 1
            assert follower.count_unique_values() == min(i + 1, 3)
        finish(writer)
        follower.catch_up()  # after the writer closed the store
        assert follower.count_keys() == 20
    assert not any(scratch_tmpdir.iterdir()), "the follower left its scratch files"


def test_readers_change_no_byte_of_the_store(
        tmp_path: pathlib.Path, processes: list[subprocess.Popen[str]],
        scratch_tmpdir: pathlib.Path) -> None:
    db, stop = tmp_path / "db", tmp_path / "stop"
    corvane.open(db).close()
    writer = start(CONTINUOUS_WRITER, str(db), str(stop))
    processes.append(writer)
    assert read_line(writer) == "ready"
    stop.touch()
    finish(writer)
    before = tree_digest(db)
    for mode in ("read", "follow"):
        finish(start(READER, str(db), mode, "3"))
    for command in (["get", "k0-5"], ["ls"], ["count"], ["health"], ["stats"],
                    ["check", "--verify-content"], ["recount"],
                    ["export", "k1", str(tmp_path / "out")]):
        result = subprocess.run([sys.executable, "-m", "corvane", "--db", str(db), *command],
                                capture_output=True, timeout=TIMEOUT)
        assert result.returncode == 0, (command, result.stderr)
        assert result.stderr == b"", command  # no writer: no follower notice
    assert tree_digest(db) == before


def test_second_writer_is_refused_at_once_and_the_first_goes_on(
        tmp_path: pathlib.Path, processes: list[subprocess.Popen[str]]) -> None:
    db = tmp_path / "db"
    writer = start(DRIVEN_WRITER, str(db))
    processes.append(writer)
    assert read_line(writer) == "ready"
    assert writer.stdin is not None
    lock = os.path.realpath(db / "corvane.lock")
    for _ in range(2):
        with pytest.raises(corvane.IOError) as info:
            corvane.open(db)
        assert not isinstance(info.value, corvane.BusyError)
        assert str(info.value) == (
            f"IO error: store is in use by another process: {lock}")
        writer.stdin.write("put still writing\n")
        writer.stdin.flush()
        assert read_line(writer) == "ok"
    finish(writer)
    with corvane.open(db) as store:
        assert store.get("still", decode=True) == "writing"


def _read_on_a_read_only_directory(db: pathlib.Path, argv_prefix: list[str]) -> str:
    """Runs, through `argv_prefix`, a process that must fail to open `db` for
    writing and read it read-only; returns its output."""
    script = textwrap.dedent("""
        import sys
        import corvane

        try:
            corvane.open(sys.argv[1])
        except corvane.CorvaneError as e:
            print("writer refused:", type(e).__name__)
        with corvane.open(sys.argv[1], mode="read") as store:
            print(store.get("k", decode=True), store.count_keys(),
                  store.check()["consistent"])
    """)
    result = subprocess.run([*argv_prefix, sys.executable, "-c", script, str(db)],
                            capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.parametrize("how", ["permissions", "read-only bind mount"])
def test_read_only_open_where_nothing_can_be_written(tmp_path: pathlib.Path, how: str) -> None:
    db = tmp_path / "db"
    with corvane.open(db) as store:
        store.put("k", "v")
    before = tree_digest(db)
    if how == "permissions":
        if os.geteuid() == 0:
            pytest.skip("running as root, which ignores file modes: the read-only "
                        "bind mount case covers this")
        files = [db, *db.iterdir()]
        for path in files:
            path.chmod(0o555 if path.is_dir() else 0o444)
        try:
            out = _read_on_a_read_only_directory(db, [])
        finally:
            for path in files:
                path.chmod(0o755 if path.is_dir() else 0o644)
    else:
        unshare = shutil.which("unshare")
        if unshare is None:
            pytest.skip("no unshare command to make a mount namespace")
        mounted = tmp_path / "mounted"
        mounted.mkdir()
        probe = subprocess.run([unshare, "-m", "true"], capture_output=True, timeout=TIMEOUT)
        if probe.returncode != 0:
            pytest.skip("cannot make a mount namespace here (unshare -m: "
                        f"{probe.stderr.decode(errors='replace').strip()})")
        # The mount exists only in the namespace of that one command.
        wrapper = (f'mount --bind "{db}" "{mounted}" && '
                   f'mount -o remount,bind,ro "{mounted}" && exec "$@"')
        out = _read_on_a_read_only_directory(mounted, [unshare, "-m", "sh", "-c", wrapper, "sh"])
    assert out.splitlines() == ["writer refused: IOError", "v 1 True"]
    assert tree_digest(db) == before


class TestCommandLineBesideAWriter:
    @pytest.fixture
    def held(self, tmp_path: pathlib.Path,
             processes: list[subprocess.Popen[str]]) -> Iterator[pathlib.Path]:
        """A store that a writer process holds open, with "k" = "v"."""
        db = tmp_path / "db"
        writer = start(DRIVEN_WRITER, str(db))
        processes.append(writer)
        assert read_line(writer) == "ready"
        assert writer.stdin is not None
        writer.stdin.write("put k v\n")
        writer.stdin.flush()
        assert read_line(writer) == "ok"
        yield db
        finish(writer)

    def run(self, db: pathlib.Path, *args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, "-m", "corvane", "--db", str(db), *args],
                              capture_output=True, text=True, timeout=TIMEOUT)

    @pytest.mark.parametrize("command", [["get", "k"], ["ls"], ["count", "--json"], ["check"],
                                         ["health"], ["stats"], ["recount"]])
    def test_read_commands_follow_the_writer(self, held: pathlib.Path,
                                             command: list[str]) -> None:
        result = self.run(held, *command)
        assert result.returncode == 0, result.stderr
        notice = result.stderr.splitlines()
        assert len(notice) == 1 and "reading it as a follower" in notice[0], result.stderr
        if command[0] == "get":
            assert result.stdout == "v"

    def test_read_only_flag_reads_without_following(self, held: pathlib.Path) -> None:
        result = self.run(held, "--read-only", "get", "k")
        assert (result.returncode, result.stdout, result.stderr) == (0, "v", "")

    @pytest.mark.parametrize("command", [["put", "k2", "v2"], ["rm", "k"], ["sweep"],
                                         ["compact"]])
    def test_write_commands_say_the_store_is_in_use(self, held: pathlib.Path,
                                                    command: list[str]) -> None:
        result = self.run(held, *command)
        lock = os.path.realpath(held / "corvane.lock")
        assert result.returncode == 1
        assert result.stderr == (f"corvane: cannot open store {held}: store is in use by "
                                 f"another process: {lock}\n")

    def test_write_command_with_read_only_flag_is_refused(self, held: pathlib.Path) -> None:
        result = self.run(held, "put", "--read-only", "k2", "v2")
        assert result.returncode == 1
        assert "store is open read-only" in result.stderr
        assert "Traceback" not in result.stderr
