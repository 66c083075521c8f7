"""Shared fixtures for the Python tests of corvane.

The tests run against the installed package (``pip install .``); importing
the source tree's python/corvane instead is refused, since it has no
extension module.
"""

from __future__ import annotations

import pathlib
import subprocess
import sys
from collections.abc import Callable, Iterator, Sequence
from typing import Any

import pytest

import corvane

SOURCE_PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "corvane"


def pytest_configure(config: pytest.Config) -> None:
    location = pathlib.Path(corvane.__file__).resolve().parent
    if location == SOURCE_PACKAGE:
        raise pytest.UsageError(
            f"corvane was imported from the source tree ({location}); "
            "install it with `pip install .` and run pytest from another directory"
        )


@pytest.fixture
def db_path(tmp_path: pathlib.Path) -> str:
    return str(tmp_path / "db")


@pytest.fixture
def open_store(tmp_path: pathlib.Path) -> Iterator[Callable[..., corvane.Store]]:
    """Opens stores under tmp_path, with Options fields as keywords.

    Every store it opened is closed at teardown.
    """
    opened: list[corvane.Store] = []

    def _open(name: str = "db", **fields: Any) -> corvane.Store:
        options = corvane.Options()
        for field, value in fields.items():
            setattr(options, field, value)
        store = corvane.Store.open(str(tmp_path / name), options)
        opened.append(store)
        return store

    yield _open
    for store in opened:
        store.close()


@pytest.fixture
def store(open_store: Callable[..., corvane.Store]) -> corvane.Store:
    return open_store()


@pytest.fixture
def closed_store(open_store: Callable[..., corvane.Store]) -> corvane.Store:
    store = open_store()
    store.put("k", "v")
    store.close()
    return store


CliRun = Callable[..., "subprocess.CompletedProcess[bytes]"]


@pytest.fixture
def cli(tmp_path: pathlib.Path) -> CliRun:
    """Runs the corvane command in a subprocess on the store tmp_path/store
    (pass db=None for none) and returns the completed process."""

    def _run(*args: str | bytes, db: pathlib.Path | None = tmp_path / "store",
             stdin: bytes = b"", python_args: Sequence[str] = ("-m", "corvane"),
             timeout: float = 120) -> subprocess.CompletedProcess[bytes]:
        argv: list[str | bytes] = [sys.executable, *python_args]
        if db is not None:
            argv += ["--db", str(db)]
        argv += list(args)
        return subprocess.run(argv, input=stdin, capture_output=True, timeout=timeout)

    return _run
