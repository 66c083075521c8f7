"""The extension module itself: import, docstring, exceptions, enums, constants."""

from __future__ import annotations

import glob
import importlib.util
import itertools
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import corvane
from corvane import _corvane
from corvane._docs import DOCS


SPECIFIC_ERRORS = [
    "NotFoundError",
    "InvalidArgumentError",
    "IOError",
    "CorruptionError",
    "BusyError",
    "TimedOutError",
]


def test_module_docstring() -> None:
    assert _corvane.__doc__ == DOCS["module"]


def test_attributes_in_order_of_registration() -> None:
    ours = [name for name in vars(_corvane) if name not in {
        "__name__", "__package__", "__loader__", "__spec__", "__file__"}]
    assert ours == [
        "__doc__",
        "CorvaneError",
        *SPECIFIC_ERRORS,
        "DedupMode",
        "NormalizationMode",
        "Options",
        "HealthStats",
        "Store",
        "__version__",
        "SEMANTIC_AVAILABLE",
        "SERVER_AVAILABLE",
    ]


@pytest.mark.parametrize(
    "name, value",
    [("__version__", "0.2.0"), ("SEMANTIC_AVAILABLE", False), ("SERVER_AVAILABLE", False)],
)
def test_constants(name: str, value: object) -> None:
    assert type(getattr(_corvane, name)) is type(value)
    assert getattr(_corvane, name) == value


@pytest.mark.parametrize(
    "name", ["open", "EXACT", "SEMANTIC", "NONE", "WHITESPACE", "ASCII", "UNICODE"]
)
def test_module_does_not_define(name: str) -> None:
    assert not hasattr(_corvane, name)


def test_second_load_returns_the_cached_module() -> None:
    # A fresh exec would make new exception classes, and the status
    # translation would raise classes that `except corvane.X` no longer catches.
    spec = importlib.util.spec_from_file_location("corvane._corvane", _corvane.__file__)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    assert module is _corvane
    spec.loader.exec_module(module)
    assert module.NotFoundError is corvane.NotFoundError


class TestExceptions:
    def test_root_derives_from_exception_only(self) -> None:
        assert _corvane.CorvaneError.__bases__ == (Exception,)
        assert (_corvane.CorvaneError.__module__, _corvane.CorvaneError.__name__) == (
            "corvane", "CorvaneError")

    @pytest.mark.parametrize("name", SPECIFIC_ERRORS)
    def test_specific_class(self, name: str) -> None:
        cls = getattr(_corvane, name)
        assert cls.__bases__ == (_corvane.CorvaneError,)
        assert (cls.__module__, cls.__name__) == ("corvane", name)
        assert cls.__doc__ is None
        for builtin in (KeyError, ValueError, OSError, LookupError):
            assert not issubclass(cls, builtin)
        error = cls("message")
        assert error.args == ("message",)

    @pytest.mark.parametrize("first, second", list(itertools.permutations(SPECIFIC_ERRORS, 2)))
    def test_flat_hierarchy(self, first: str, second: str) -> None:
        assert not issubclass(getattr(_corvane, first), getattr(_corvane, second))


ENUM_MEMBERS = [
    (_corvane.DedupMode, "EXACT", 0),
    (_corvane.DedupMode, "SEMANTIC", 1),
    (_corvane.NormalizationMode, "NONE", 0),
    (_corvane.NormalizationMode, "WHITESPACE", 1),
    (_corvane.NormalizationMode, "ASCII", 2),
    (_corvane.NormalizationMode, "UNICODE", 3),
]


class TestEnums:
    @pytest.mark.parametrize("enum", [_corvane.DedupMode, _corvane.NormalizationMode])
    def test_type(self, enum: type) -> None:
        assert enum.__doc__.startswith(DOCS[enum.__name__] + "\n\nMembers:")
        assert list(enum.__members__) == [m[1] for m in ENUM_MEMBERS if m[0] is enum]

    @pytest.mark.parametrize("enum, name, value", ENUM_MEMBERS)
    def test_member(self, enum: type, name: str, value: int) -> None:
        doc = DOCS[f"{enum.__name__}.{name}"]
        member = getattr(enum, name)
        assert type(member) is enum
        assert (member.name, member.value, int(member)) == (name, value, value)
        assert enum(value) == member
        assert f"  {name} : {doc}" in enum.__doc__.split("\n\n")
        # A member equals only itself: never its integer, nor another type's
        # member with the same value.
        assert not (member == value)
        assert member != value
        others = [getattr(e, n) for e, n, _ in ENUM_MEMBERS if (e, n) != (enum, name)]
        assert all(member != other for other in others)

    def test_members_are_unordered(self) -> None:
        with pytest.raises(TypeError):
            _corvane.NormalizationMode.NONE < _corvane.NormalizationMode.ASCII


BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


def _other_interpreters() -> list[str]:
    """The CPython versions next to the running one (the build's), first found of each."""
    roots = {os.environ.get("PYENV_ROOT", ""), os.path.expanduser("~/.pyenv")}
    found = []
    for minor in (sys.version_info.minor - 1, sys.version_info.minor + 1):
        candidates = [shutil.which(f"python3.{minor}", path="/usr/bin:/usr/local/bin")]
        for root in sorted(r for r in roots if r):
            candidates += sorted(glob.glob(f"{root}/versions/3.{minor}.*/bin/python3.{minor}"))
        found += [c for c in candidates if c][:1]
    return found


LOAD_FOREIGN = """
import importlib.util, os, sys
# Bind lazily, so that the module's own check runs before the dynamic loader
# looks for C API functions this interpreter lacks.
sys.setdlopenflags(os.RTLD_LAZY)
spec = importlib.util.spec_from_file_location("_corvane", sys.argv[1])
try:
    importlib.util.module_from_spec(spec)
except ImportError as e:
    print(str(e))
    print(sys.version)
else:
    print("imported")
"""


@pytest.mark.parametrize("interpreter", _other_interpreters() or [None])
def test_other_interpreter_versions_are_refused(
    interpreter: str | None, tmp_path: pathlib.Path
) -> None:
    if interpreter is None:
        pytest.skip("no CPython next to the running version on this machine")
    result = subprocess.run(
        [interpreter, "-c", LOAD_FOREIGN, _corvane.__file__],
        capture_output=True, text=True, check=True, cwd=tmp_path,
    )
    message, version = result.stdout.splitlines()[:2]
    assert message == (
        f"Python version mismatch: module was compiled for Python {BUILT_FOR}, but the "
        f"interpreter version is incompatible: {version}."
    )
    assert not version.startswith(BUILT_FOR)
