"""A store open in a process that forks (os.fork).

The child may not use the parent's store: every call raises
InvalidArgumentError and touches nothing, close() only marks it closed.
The child leaves normally, with its exit status, without hanging, and the
parent loses nothing. Each case runs in a fresh interpreter, so that a
hanging child cannot hang the suite: it is killed with its process group.
"""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

FORKED = "store was opened in another process; open it again in this one"


def run_script(script: str, *args: str, timeout: float = 60) -> str:
    """Runs `script` in a new interpreter; returns its standard output."""
    process = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(script), *args],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True,
    )
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail(f"did not end within {timeout} s (a forked child hangs)")
    assert process.returncode == 0, err
    return out


EXIT_NORMALLY = """
import os, sys
import corvane

store = corvane.open(sys.argv[1])
store.put("k", "v")
store.flush()
pid = os.fork()
if pid == 0:
    print("from the child")   # left in the buffer for the exit to flush
    if sys.argv[2] == "raise":
        raise SystemExit(int(sys.argv[3]))
    sys.exit(int(sys.argv[3]))
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
print(store.get("k", decode=True))
store.close()
"""


@pytest.mark.parametrize("how, code", [("exit", 0), ("exit", 3), ("raise", 4)])
def test_child_that_never_uses_the_store_exits(tmp_path: pathlib.Path, how: str, code: int) -> None:
    out = run_script(EXIT_NORMALLY, str(tmp_path / "db"), how, str(code))
    assert out.splitlines() == ["from the child", str(code), "v"]


USE_IN_CHILD = """
import json, os, sys
import corvane

store = corvane.open(sys.argv[1])
store.put("before", "fork")
store.flush()
pid = os.fork()
if pid == 0:
    calls = {
        "put": lambda: store.put("child", "write"),
        "put_many": lambda: store.put_many({"a": "b"}),
        "get": lambda: store.get("before"),
        "get_many": lambda: store.get_many(["before"]),
        "get_object_id": lambda: store.get_object_id("before"),
        "delete": lambda: store.delete("before"),
        "count_keys": lambda: store.count_keys(),
        "count_unique_values": lambda: store.count_unique_values(),
        "list_keys": lambda: store.list_keys(),
        "sweep": lambda: store.sweep(),
        "prune": lambda: store.prune(max_age_seconds=1),
        "evict_lru": lambda: store.evict_lru(0),
        "get_health": lambda: store.get_health(),
        "check": lambda: store.check(),
        "flush": lambda: store.flush(),
        "total_bytes": lambda: store.total_bytes,
        "contains": lambda: "before" in store,
    }
    seen = {}
    for name, call in calls.items():
        try:
            call()
            seen[name] = "no error"
        except Exception as e:
            seen[name] = f"{type(e).__name__}: {e}"
    store.close()
    seen["closed"] = repr(store.closed)
    try:
        store.put("child", "write")
    except Exception as e:
        seen["after close"] = f"{type(e).__name__}: {e}"
    with open(sys.argv[2], "w") as f:
        json.dump(seen, f)
    if sys.argv[3] == "_exit":
        os._exit(0)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
# The parent goes on: its next 200 puts and a flush all survive a reopen.
for i in range(200):
    store.put(f"after{i}", f"value {i}")
store.flush()
store.close()
with corvane.open(sys.argv[1]) as store:
    found = sum(store.get(f"after{i}", decode=True) == f"value {i}" for i in range(200))
    print(json.dumps({
        "found": found,
        "before": store.get("before", decode=True),
        "child": store.get("child", None),
        "consistent": store.check()["consistent"],
    }))
"""


@pytest.mark.parametrize("leave", ["_exit", "exit"])
def test_child_calls_raise_and_the_parent_loses_nothing(tmp_path: pathlib.Path, leave: str) -> None:
    report = tmp_path / "child.json"
    out = run_script(USE_IN_CHILD, str(tmp_path / "db"), str(report), leave)
    seen = json.loads(report.read_text())
    refused = f"InvalidArgumentError: Invalid argument: {FORKED}"
    calls = {name: text for name, text in seen.items() if name not in ("closed", "after close")}
    assert calls == {name: refused for name in calls}
    assert seen["closed"] == "True"
    assert seen["after close"] == "ValueError: Store is closed"
    assert json.loads(out) == {"found": 200, "before": "fork", "child": None, "consistent": True}


REOPEN_IN_CHILD = """
import os, sys
import corvane

path = sys.argv[1]
with corvane.open(path) as store:
    store.put("parent", "1")
pid = os.fork()
if pid == 0:
    with corvane.open(path) as store:
        store.put("child", "2")
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
with corvane.open(path) as store:
    print(store.get("parent", decode=True), store.get("child", decode=True))
"""


def test_child_opens_the_store_itself(tmp_path: pathlib.Path) -> None:
    out = run_script(REOPEN_IN_CHILD, str(tmp_path / "db"))
    assert out.splitlines() == ["0", "1 2"]
