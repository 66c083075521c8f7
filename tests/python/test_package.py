"""The corvane package: re-exports, corvane.open, shipped typing information."""

from __future__ import annotations

import glob
import pathlib
import platform
import shutil
import subprocess
import sys
from typing import Any

import pytest

import corvane
from corvane import _corvane


# Public names the package adds to those of the extension module.
PACKAGE_OWN = {"open", "EncodingError", "Cache", "CacheStats", "connect", "RemoteStore"}
# Reachable as attributes, but kept out of __all__: a star import would
# shadow the built-ins of these names.
SHADOWING = {"open", "IOError"}


def test_reexports_every_public_name() -> None:
    public = [name for name in dir(_corvane) if not name.startswith("_")]
    assert public  # the comparison below must not pass vacuously
    for name in [*public, "__version__"]:
        assert getattr(corvane, name) is getattr(_corvane, name), name
    for name in PACKAGE_OWN:
        assert hasattr(corvane, name), name
    assert (set(public) | {"__version__"} | PACKAGE_OWN) - SHADOWING == set(corvane.__all__)


def test_namespace_holds_only_public_names() -> None:
    # In a fresh interpreter: other tests import submodules (corvane.cli, ...).
    listing = subprocess.run(
        [sys.executable, "-c",
         "import corvane; print(' '.join(n for n in dir(corvane) if not n.startswith('_')))"],
        capture_output=True, text=True, check=True,
    ).stdout.split()
    assert sorted(listing) == sorted({*corvane.__all__, *SHADOWING} - {"__version__"})


def _copy_package(tmp_path: pathlib.Path, extension_name: str | None) -> pathlib.Path:
    """A copy of the installed package under tmp_path, its extension renamed (or left out)."""
    package = pathlib.Path(corvane.__file__).parent
    target = tmp_path / "corvane"
    shutil.copytree(package, target, ignore=shutil.ignore_patterns("__pycache__", "_corvane.*.so"))
    if extension_name is not None:
        shutil.copy(_corvane.__file__, target / extension_name)
    return tmp_path


@pytest.mark.parametrize("extension, message", [
    ("_corvane.cpython-399-x86_64-linux-gnu.so",
     "Python version mismatch: corvane was built for Python 3.99, but this interpreter is CPython "
     f"{platform.python_version()} ({sys.executable}): install corvane for this interpreter"),
    (None, "corvane's extension module (_corvane) is not in "),
], ids=["other version", "no extension"])
def test_import_without_a_loadable_extension_says_why(
    tmp_path: pathlib.Path, extension: str | None, message: str
) -> None:
    root = _copy_package(tmp_path, extension)
    result = subprocess.run([sys.executable, "-c", "import corvane"], capture_output=True,
                            text=True, cwd=root)
    assert result.returncode != 0
    assert message in result.stderr
    assert "circular import" not in result.stderr.splitlines()[-1]


def test_star_import_shadows_no_builtin() -> None:
    import builtins

    assert not {name for name in corvane.__all__ if hasattr(builtins, name)}
    namespace: dict[str, Any] = {}
    exec("from corvane import *", namespace)
    assert "open" not in namespace and "IOError" not in namespace
    assert "Store" in namespace and "Cache" in namespace
    assert corvane.IOError is _corvane.IOError and callable(corvane.open)


class TestOpen:
    def test_defaults(self, db_path: str) -> None:
        with corvane.open(db_path) as store:
            assert isinstance(store, corvane.Store)
            store.put("key", "value")
            assert store.get("key", decode=True) == "value"

    def test_keywords_set_options(self, db_path: str) -> None:
        # max_retries 0 makes writes fail: proof that the keyword reached the store.
        with corvane.open(db_path, max_retries=0) as store:
            with pytest.raises(corvane.TimedOutError):
                store.put("k", "v")

    def test_keywords_are_applied_to_given_options(self, db_path: str) -> None:
        options = corvane.Options()
        options.enable_gc = False
        with corvane.open(db_path, options, default_ttl_seconds=60) as store:
            store.put("k", "old")
            store.put("k", "new")
            assert store.sweep() == 1  # enable_gc=False from the given object
        assert options.default_ttl_seconds == 60
        assert options.enable_gc is False

    @pytest.mark.parametrize(
        "fields", [{"no_such_option": 1}, {"metrics_sink": None}, {"dedup_mode": corvane.DedupMode.EXACT}]
    )
    def test_unknown_keyword(self, db_path: str, fields: dict[str, Any]) -> None:
        options = corvane.Options()
        with pytest.raises(TypeError, match=repr(next(iter(fields)))):
            corvane.open(db_path, options, max_retries=3, **fields)
        assert options.max_retries == 16  # refused before anything is assigned
        assert not pathlib.Path(db_path).exists()

    def test_refused_value(self, db_path: str) -> None:
        with pytest.raises(TypeError):
            corvane.open(db_path, block_cache_bytes=-1)
        assert not pathlib.Path(db_path).exists()


def test_typing_files_are_installed() -> None:
    package = pathlib.Path(corvane.__file__).parent
    for name in ("py.typed", "_corvane.pyi", "__init__.py"):
        assert (package / name).is_file(), name


def _run_mypy_tool(args: list[str], cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, check=False
    )


def test_stubs_match_the_extension_module(tmp_path: pathlib.Path) -> None:
    result = _run_mypy_tool(["mypy.stubtest", "corvane._corvane"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_package_type_checks_strictly(tmp_path: pathlib.Path) -> None:
    # The command line and its helpers against the stubs, as users' tools see them.
    result = _run_mypy_tool(["mypy", "--strict", "--no-incremental", "-p", "corvane"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


USAGE = """
from types import MappingProxyType
from typing import Any, assert_type
import corvane

with corvane.open("db", max_retries=3) as store:
    assert_type(store, corvane.Store)
    assert_type(store.get("k"), bytes)
    assert_type(store.get(b"k", decode=True), str)
    assert_type(store.get("k", True), str)
    assert_type(store.get("k", None), bytes | None)
    assert_type(store.get("k", 0, True), str | int)
    assert_type(store["k"], bytes)
    assert_type(store.get_object_id("k"), bytes)
    assert_type(store.list_keys(limit=2, prefix="a"), list[str])
    assert_type(store.total_bytes, int)
    store.put_many([("k", "v"), (b"k2", b"v")])
    store.put_many(MappingProxyType({"k": "v"}))
    by_name: dict[str, str] = {"k": "v"}
    raw: dict[bytes, bytes] = {b"k": b"v"}
    store.put_many(by_name)
    store.put_many(raw)
    store.put_many(iter(by_name.items()))
    assert_type(store.get_many(["k", b"k2"], default=None, decode=True), list[Any])
    assert_type(store.list_keys_raw(prefix=b"a"), list[bytes])
    assert_type(store.check(verify_content=True)["consistent"], Any)
    options = corvane.Options()
    options.normalization_mode = corvane.NormalizationMode.ASCII
    assert_type(options.retry_jitter_factor, float)
    try:
        store.delete("k")
    except corvane.NotFoundError as error:
        assert_type(error, corvane.NotFoundError)
"""

MISUSE = """
import corvane

store = corvane.Store.open("db")
store.put("k", 1)
store.put_many([("k", 1)])
store.put_many({1: "v"})
store.total_bytes = 3
corvane.Options().block_cache_bytes = "big"
"""


def test_stubs_type_check_typical_use(tmp_path: pathlib.Path) -> None:
    (tmp_path / "usage.py").write_text(USAGE)
    (tmp_path / "misuse.py").write_text(MISUSE)
    good = _run_mypy_tool(["mypy", "--strict", "--no-incremental", "usage.py"], tmp_path)
    assert good.returncode == 0, good.stdout + good.stderr
    bad = _run_mypy_tool(["mypy", "--strict", "--no-incremental", "misuse.py"], tmp_path)
    assert bad.returncode == 1
    assert bad.stdout.count(": error:") == 5, bad.stdout


def test_import_on_another_interpreter_names_the_built_version(tmp_path: pathlib.Path) -> None:
    minor = sys.version_info.minor
    found = sorted(glob.glob(f"{pathlib.Path.home()}/.pyenv/versions/3.{minor + 1}.*/bin/python3"))
    found += [p for p in (shutil.which(f"python3.{minor + 1}"),) if p]
    if not found:
        pytest.skip(f"no CPython 3.{minor + 1} on this machine")
    root = _copy_package(tmp_path, pathlib.Path(_corvane.__file__).name)
    result = subprocess.run([found[0], "-c", "import corvane"], capture_output=True, text=True,
                            cwd=root)
    assert result.returncode != 0
    assert (f"Python version mismatch: corvane was built for Python 3.{minor}, but this "
            f"interpreter is CPython 3.{minor + 1}.") in result.stderr
