"""Keys that expire: put(ttl=...), put_many(ttl=...), keep_ttl, expire, persist,
ttl and remove_expired_keys; every read agrees that an expired key is missing;
the expiry belongs to the key and survives a reopen; bad ttls are refused
before anything is written; the command line's put --key-ttl."""

from __future__ import annotations

import math
import pathlib
import subprocess
import sys
import time
from collections.abc import Callable

import pytest

import corvane
from corvane import NotFoundError, Store

# Long enough that a loaded machine never reaches it during a test; short
# enough to sleep past.
LONG = 3600
SHORT = 0.2


def wait_past(seconds: float) -> None:
    """Sleep until `seconds` have surely passed: expiry is the wall clock's."""
    time.sleep(seconds + 0.1)


def views(store: Store, keys: list[str]) -> dict[str, object]:
    """Which of `keys` each way of reading the store finds."""
    many = store.get_many(keys)
    return {
        "get": sorted(k for k in keys if store.get(k, None) is not None),
        "in": sorted(k for k in keys if k in store),
        "get_many": sorted(k for k, v in zip(keys, many) if v is not None),
        "list_keys": sorted(store.list_keys()),
        "iteration": sorted(k.decode() for k in store.keys(raw=True)),
        "count_keys": store.count_keys(),
        "len": len(store),
    }


def expected(live: list[str]) -> dict[str, object]:
    return {"get": live, "in": live, "get_many": live, "list_keys": live,
            "iteration": live, "count_keys": len(live), "len": len(live)}


def test_expired_key_is_missing_in_every_read(store: Store) -> None:
    store.put("gone", "v1", ttl=SHORT)
    store.put_many([("also-gone", "v2")], ttl=SHORT)
    store.put("kept", "v3", ttl=LONG)
    store.put("plain", "v4")
    store.flush()
    keys = ["also-gone", "gone", "kept", "plain"]
    assert views(store, keys) == expected(keys)
    wait_past(SHORT)
    assert views(store, keys) == expected(["kept", "plain"])
    with pytest.raises(NotFoundError, match="Key not found: gone"):
        store.get("gone")
    assert store.check()["consistent"]


def test_expiry_belongs_to_the_key_and_releases_the_value(store: Store) -> None:
    store.put("short", "shared", ttl=SHORT)
    store.put("long", "shared", ttl=LONG)
    assert store.get_object_id("short") == store.get_object_id("long")
    assert store.count_unique_values() == 1
    wait_past(SHORT)
    assert store.get("long") == b"shared"
    assert store.remove_expired_keys() == [b"short"]
    assert store.get("long") == b"shared"
    store.expire("long", SHORT)
    wait_past(SHORT)
    assert store.sweep() == 1  # the key went, and its value with it
    assert store.count_unique_values() == 0
    assert store.get_health()["total_keys"] == 0


def test_overwrite_clears_or_keeps_the_expiry(store: Store) -> None:
    store.put("k", "v", ttl=LONG)
    assert 0 < store.ttl("k") <= LONG
    store.put("k", "v")  # the same value: the expiry still goes
    assert store.ttl("k") is None
    store.put("k", "v", ttl=LONG)
    store.put("k", "w", keep_ttl=True)
    assert store.get("k") == b"w" and store.ttl("k") is not None
    store.put_many({"k": "x"}, keep_ttl=True)
    assert store.ttl("k") is not None
    store.put_many({"k": "x"})
    assert store.ttl("k") is None


def test_expire_persist_and_ttl(store: Store) -> None:
    store.put("k", "v")
    assert store.ttl("k") is None
    assert store.persist("k") is False
    store.expire("k", LONG)
    assert math.isclose(store.ttl("k"), LONG, abs_tol=60)
    assert store.get_object_id("k")
    assert store.persist("k") is True
    assert store.ttl("k") is None
    store.expire("k", SHORT)
    wait_past(SHORT)
    for call in (store.ttl, store.persist, lambda k: store.expire(k, LONG)):
        with pytest.raises(NotFoundError, match="Key not found: k"):
            call("k")
    with pytest.raises(NotFoundError):
        store.delete("k")
    # The delete removed it: a new put starts a key without expiry.
    store.put("k", "again")
    assert store.ttl("k") is None


@pytest.mark.parametrize(
    ("ttl", "error"),
    [(0, ValueError), (-1, ValueError), (float("nan"), ValueError), (float("inf"), ValueError),
     ("5", TypeError), (True, TypeError), (None, None)],
)
def test_bad_ttls_are_refused_before_writing(store: Store, ttl: object, error: type | None) -> None:
    calls: list[Callable[[], object]] = [
        lambda: store.put("k", "v", ttl=ttl),
        lambda: store.put_many([("k", "v")], ttl=ttl),
    ]
    if ttl is not None:
        calls.append(lambda: store.expire("k", ttl))
    for call in calls:
        if error is None:
            call()
            continue
        with pytest.raises(error, match="ttl"):
            call()
        assert "k" not in store or ttl is None
    with pytest.raises(ValueError, match="ttl or keep_ttl"):
        store.put("k", "v", ttl=1, keep_ttl=True)


def test_put_signature_keeps_its_fixed_part() -> None:
    signature = Store.put.__doc__.split("\n", 1)[0]
    assert signature.startswith("put(") and "*, ttl" in signature and "keep_ttl" in signature
    with pytest.raises(TypeError):
        Store.put(None, "k", "v", 5)  # type: ignore[arg-type]  # ttl is keyword-only


def test_expiry_survives_reopen_and_reaches_readers(tmp_path: pathlib.Path) -> None:
    path = tmp_path / "db"
    with corvane.open(path) as store:
        store.put("k", "v", ttl=LONG)
        store.put("gone", "g", ttl=SHORT)
    with corvane.open(path, mode="read") as reader:
        assert reader.ttl("k") is not None
    wait_past(SHORT)
    with corvane.open(path) as store:
        assert 0 < store.ttl("k") <= LONG
        assert "gone" not in store
        assert store.remove_expired_keys() == [b"gone"]


def test_cli_put_key_ttl(tmp_path: pathlib.Path) -> None:
    db = str(tmp_path / "db")
    cli = [sys.executable, "-m", "corvane", "--db", db]
    done = subprocess.run([*cli, "put", "k", "v", "--key-ttl", "3600", "--json"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert '"key_ttl_seconds": 3600.0' in done.stdout
    for bad in ("0", "-1", "soon", "inf"):
        refused = subprocess.run([*cli, "put", "k", "w", "--key-ttl", bad],
                                 capture_output=True, text=True, timeout=120)
        assert refused.returncode == 2 and "positive number of seconds" in refused.stderr
    with corvane.open(db) as store:
        assert store.get("k") == b"v" and store.ttl("k") is not None
