"""The docstring table (corvane._docs.DOCS) against the running module and the type stubs.

The table is the one source of the native module's docstrings: every entry must reach the
object it names, every public name of the bound classes must have an entry, and the stubs
must declare exactly the names the table documents.
"""

from __future__ import annotations

import ast
import pathlib

import pytest

import corvane
from corvane import _corvane
from corvane._docs import DOCS

BOUND_CLASSES = ("Store", "Options", "HealthStats", "DedupMode", "NormalizationMode")
# Names pybind11 gives every enum type, not the module's own.
ENUM_BUILTINS = {"name", "value"}


def _runtime_doc(name: str) -> str:
    """The text the running module shows for a table entry, without pybind11's additions."""
    if name == "module":
        return _corvane.__doc__
    cls_name, _, member = name.partition(".")
    cls = getattr(_corvane, cls_name)
    is_enum = cls_name.endswith("Mode")
    if not member:
        # pybind11 appends the list of an enum's members to its docstring.
        return cls.__doc__.split("\n\nMembers:")[0] if is_enum else cls.__doc__
    if is_enum:
        return getattr(cls, "__entries")[member][1]
    attr, _, form = member.partition("#")
    if isinstance(cls.__dict__[attr], type):  # a class of the class: Store.Iterator
        return cls.__dict__[attr].__doc__
    if isinstance(cls.__dict__[attr], property):
        return cls.__dict__[attr].__doc__
    doc = getattr(cls, attr).__doc__
    if "\nOverloaded function.\n\n" in doc:
        # "1. signature\n\ntext\n\n2. signature\n\ntext": the forms in order of registration.
        first, second = doc.split("\n\n1. ", 1)[1].split(f"\n\n2. {attr}(", 1)
        doc = second if form else first
    # What follows the signature line.
    return doc.split("\n\n", 1)[1]


@pytest.mark.parametrize("name", sorted(DOCS))
def test_every_entry_reaches_its_object(name: str) -> None:
    shown = _runtime_doc(name)
    # pybind11 ends a function's docstring with one newline of its own.
    assert shown in (DOCS[name], DOCS[name] + "\n")


def _public_runtime_names() -> set[str]:
    names = set()
    for cls_name in BOUND_CLASSES:
        cls = getattr(_corvane, cls_name)
        for attr in vars(cls):
            if attr.startswith("_") or (cls_name.endswith("Mode") and attr in ENUM_BUILTINS):
                continue
            names.add(f"{cls_name}.{attr}")
    return names


def _stub_names() -> tuple[set[str], dict[str, str]]:
    """Public names declared in the bound classes of _corvane.pyi, and their docstrings."""
    stub = pathlib.Path(corvane.__file__).with_name("_corvane.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    names: set[str] = set()
    class_docs: dict[str, str] = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef) or node.name not in BOUND_CLASSES:
            continue
        doc = ast.get_docstring(node, clean=False)
        if doc is not None:
            class_docs[node.name] = doc
        for item in node.body:
            if isinstance(item, (ast.FunctionDef, ast.ClassDef)):
                attr = item.name
            elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                attr = item.target.id
            else:
                continue
            if attr.startswith("_") or (node.name.endswith("Mode") and attr in ENUM_BUILTINS):
                continue
            names.add(f"{node.name}.{attr}")
    return names, class_docs


def test_table_runtime_and_stubs_name_the_same_things() -> None:
    documented = {name.split("#")[0] for name in DOCS} - {"module", *BOUND_CLASSES}
    stub_names, _ = _stub_names()
    hint = "docstrings of the native module live in corvane/_docs.py (Doc(name) in the binding)"
    assert _public_runtime_names() == documented, hint
    assert stub_names == documented, hint


def test_stub_class_docstrings_are_the_tables_first_line() -> None:
    _, class_docs = _stub_names()
    assert set(class_docs) == set(BOUND_CLASSES)
    for cls_name, doc in class_docs.items():
        assert doc == DOCS[cls_name].split("\n", 1)[0]
