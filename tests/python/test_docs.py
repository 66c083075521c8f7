"""The module's docstrings: their one source, the texts callers rely on, and their examples.

corvane._docs.DOCS is the one source of the native module's docstrings: every entry must
reach the object it names, every public name of the bound classes must have an entry, and the
stubs must declare exactly the names the table documents. PINNED below holds the texts that
callers and outside suites rely on letter for letter; this is the only test file that spells
them out. Every code example in a docstring of the package must render as code in the API
reference (docs/conf.py shows an indented block as code when the line before it ends in a
colon), hold only straight quotes, and run when pasted into Python as it is.
"""

from __future__ import annotations

import ast
import inspect
import pathlib
import re
import textwrap
from collections.abc import Iterator

import pytest

import corvane
from corvane import _corvane
from corvane._docs import DOCS

BOUND_CLASSES = ("Store", "Options", "HealthStats", "DedupMode", "NormalizationMode")
# Names pybind11 gives every enum type, not the module's own.
ENUM_BUILTINS = {"name", "value"}

# The documented texts, exactly: the module's, and those of the classes, methods, properties
# and enum members that every release has had.
PINNED = {
    'module': '\nCorvane: Content-deduplicated key-value store.\n\nCorvane is a high-performance key-value store with automatic content\ndeduplication. Identical values are stored only once, reducing storage\nrequirements for data with redundancy.\n\nBasic usage:\n    import corvane\n\n    # Context manager (recommended)\n    with corvane.open("/path/to/db") as store:\n        store.put("key", "value")\n        value = store.get("key", decode=True)\n\n    # Or explicit open/close\n    store = corvane.Store.open("/path/to/db")\n    store.put("key", "value")\n    store.close()\n',
    'Store': 'Content-deduplicated key-value store.\n\n    Can be used as a context manager or with explicit open/close.\n\n    Example (context manager):\n        with corvane.Store.open("/path/to/db") as store:\n            store.put("key", "value")\n            value = store.get("key")\n\n    Example (explicit):\n        store = corvane.Store.open("/path/to/db")\n        try:\n            store.put("key", "value")\n        finally:\n            store.close()\n    ',
    'Store.open': 'Open or create a store at the given path.\n\n        Args:\n            path: Path to the database directory\n            options: Store configuration options\n\n        Returns:\n            Store instance\n\n        Raises:\n            IOError: If the database cannot be opened\n        ',
    'Store.put': 'Store a key-value pair.\n\n        The value is automatically deduplicated by content hash.\n\n        Args:\n            key: Key string\n            value: Value as bytes or str\n        ',
    'Store.get': "Get value for key.\n\n        Args:\n            key: Key string\n            decode: If True, return str instead of bytes\n\n        Returns:\n            Value as bytes (or str if decode=True)\n\n        Raises:\n            NotFoundError: If key doesn't exist\n        ",
    'Store.get#default': 'Get value for key, or return default if not found.\n\n        Args:\n            key: Key string\n            default: Value to return if key not found\n            decode: If True, return str instead of bytes\n\n        Returns:\n            Value as bytes (or str if decode=True), or default\n        ',
    'Store.delete': 'Delete a key from the store.',
    'Store.count_keys': 'Count total keys in the store.\n\n        Args:\n            approximate: If True, use fast O(1) estimate\n\n        Returns:\n            Number of keys\n        ',
    'Store.count_unique_values': 'Count unique deduplicated values.\n\n        Args:\n            approximate: If True, use fast O(1) estimate\n\n        Returns:\n            Number of unique values\n        ',
    'Store.list_keys': 'List keys with optional limit and prefix filter.\n\n        Args:\n            limit: Maximum number of keys (0 = unlimited)\n            prefix: Only return keys starting with this prefix\n\n        Returns:\n            List of key strings\n        ',
    'Store.sweep': 'Delete expired and orphaned objects.\n\n        Returns:\n            Number of objects deleted\n        ',
    'Store.prune': 'Delete objects by age or idle time.\n\n        Args:\n            max_age_seconds: Delete objects older than this (0 = ignore)\n            max_idle_seconds: Delete objects not accessed for this long (0 = ignore)\n\n        Returns:\n            Number of objects deleted\n        ',
    'Store.evict_lru': 'Evict LRU objects until target size is reached.\n\n        Args:\n            target_bytes: Target store size in bytes\n\n        Returns:\n            Number of objects evicted\n        ',
    'Store.get_health': 'Get store health statistics.\n\n        Returns:\n            Dict with keys: total_keys, total_objects, total_bytes,\n            expired_objects, orphaned_objects, oldest_object_age_s,\n            newest_access_age_s, dedup_ratio\n        ',
    'Store.total_bytes': 'Total store size in bytes.',
    'Store.path': 'Database path.',
    'Store.closed': 'True if store is closed.',
    'Store.flush': 'Flush pending writes to disk.',
    'Store.get_object_id': "Get internal object ID for a key (returns bytes).\n\n           Used for benchmarking to check if two keys deduplicated to the same object.\n           Returns bytes to avoid UTF-8 decoding errors on binary hash values.\n\n           Args:\n               key: Key string\n\n           Returns:\n               Object ID as bytes\n\n           Raises:\n               NotFoundError: If key doesn't exist\n           ",
    'Store.close': 'Close the store.',
    'Options': 'Store configuration options',
    'Options.block_cache_bytes': 'Block cache size in bytes (default: 256MB)',
    'Options.bloom_bits_per_key': 'Bloom filter bits per key (default: 10)',
    'Options.lock_timeout_ms': 'Transaction lock timeout (default: 2000ms)',
    'Options.max_retries': 'Maximum transaction retries (default: 16)',
    'Options.retry_base_delay_us': 'Retry base delay in microseconds (default: 1000)',
    'Options.retry_max_delay_us': 'Maximum retry delay (default: 100000)',
    'Options.retry_jitter_factor': 'Retry jitter factor 0-1 (default: 0.5)',
    'Options.enable_gc': 'Enable garbage collection (default: True)',
    'Options.default_ttl_seconds': 'Default TTL in seconds, 0=no expiration (default: 0)',
    'Options.max_store_bytes': 'Maximum store size, 0=unlimited (default: 0)',
    'Options.eviction_target_ratio': 'Target fill ratio for eviction (default: 0.8)',
    'Options.track_access_time': 'Enable LRU tracking (default: True)',
    'Options.lru_update_interval_seconds': 'Minimum seconds between LRU updates (default: 3600)',
    'Options.normalization_mode': 'Text normalization mode (default: NONE)',
    'Options.normalization_max_bytes': 'Max bytes to normalize (default: 1MB)',
    'HealthStats': 'Store health statistics',
    'HealthStats.total_keys': 'Total number of keys',
    'HealthStats.total_objects': 'Total number of unique objects',
    'HealthStats.total_bytes': 'Total storage size in bytes',
    'HealthStats.expired_objects': 'Number of expired objects',
    'HealthStats.orphaned_objects': 'Number of orphaned objects (refcount=0)',
    'HealthStats.oldest_object_age_s': 'Age of oldest object in seconds',
    'HealthStats.newest_access_age_s': 'Time since most recent access in seconds',
    'HealthStats.dedup_ratio': 'Deduplication ratio (keys / objects)',
    'DedupMode': 'Deduplication mode',
    'DedupMode.EXACT': 'SHA-256 content hash (default)',
    'DedupMode.SEMANTIC': 'Embedding similarity',
    'NormalizationMode': 'Text normalization for dedup',
    'NormalizationMode.NONE': 'Exact byte match (default)',
    'NormalizationMode.WHITESPACE': 'Collapse whitespace',
    'NormalizationMode.ASCII': 'Whitespace + ASCII case folding',
    'NormalizationMode.UNICODE': 'Whitespace + Unicode normalization',
}


@pytest.mark.parametrize("name", sorted(PINNED))
def test_pinned_texts_are_the_tables(name: str) -> None:
    assert DOCS[name] == PINNED[name]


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


# ----- examples -------------------------------------------------------------------------------

PACKAGE = pathlib.Path(corvane.__file__).parent


def _docstrings() -> Iterator[tuple[str, str]]:
    """(where, text) for every docstring of the package: the native table's and those of
    every module, class and function of its Python files (read, not imported)."""
    for name, text in DOCS.items():
        yield f"_docs.DOCS[{name!r}]", text
    for path in sorted(PACKAGE.glob("*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        for node in ast.walk(tree):
            if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                text = ast.get_docstring(node, clean=False)
                if text:
                    yield f"{path.name}:{getattr(node, 'name', 'module')}", text


def _indent(line: str) -> int:
    return len(line) - len(line.lstrip())


def _indented_blocks(text: str) -> Iterator[tuple[str, str]]:
    """(the line before, the block dedented) for each block indented under a line."""
    lines = inspect.cleandoc(text).splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        if not line.strip() or j >= len(lines) or _indent(lines[j]) <= _indent(line):
            i += 1
            continue
        k = j
        while k < len(lines) and (not lines[k].strip() or _indent(lines[k]) > _indent(line)):
            k += 1
        yield line, textwrap.dedent("\n".join(lines[j:k])).strip("\n")
        i = k


def _is_example(block: str) -> bool:
    """Whether a block is Python that does something (not an "Args:" list or a usage line)."""
    try:
        tree = ast.parse(block)
    except SyntaxError:
        return False
    return any(isinstance(node, (ast.Call, ast.With, ast.Import)) for node in ast.walk(tree))


EXAMPLES = [
    pytest.param(before, block, id=f"{where}#{n}")
    for where, text in _docstrings()
    for n, (before, block) in enumerate(b for b in _indented_blocks(text) if _is_example(b[1]))
]


def test_examples_are_found() -> None:
    # The module's own, Store's two, corvane.open's and Cache's at least.
    assert len(EXAMPLES) >= 5


@pytest.mark.parametrize("where, text", list(_docstrings()), ids=lambda v: str(v)[:60])
def test_docstrings_have_straight_quotes(where: str, text: str) -> None:
    # A curly quote in an example is a SyntaxError when pasted.
    assert not re.search("[\u2018\u2019\u201c\u201d]", text), where


class _TemporaryPaths(ast.NodeTransformer):
    """Puts every absolute path of an example ("/path/to/db") under a temporary directory."""

    def __init__(self, root: pathlib.Path) -> None:
        self.root = root

    def visit_Constant(self, node: ast.Constant) -> ast.AST:
        if isinstance(node.value, str) and node.value.startswith("/"):
            return ast.copy_location(ast.Constant(str(self.root / node.value.strip("/"))), node)
        return node


def _imports_beyond_corvane(tree: ast.AST) -> bool:
    """Whether an example imports anything but corvane (an optional library such as
    prometheus_client, whose example would serve on a port): such examples are compiled only."""
    names = [alias.name for node in ast.walk(tree) if isinstance(node, ast.Import)
             for alias in node.names]
    names += [node.module or "" for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)]
    return any(name != "corvane" for name in names)


@pytest.mark.parametrize("before, block", EXAMPLES)
def test_example_renders_as_code_and_runs(
    before: str, block: str, tmp_path: pathlib.Path
) -> None:
    assert before.rstrip().endswith(":"), f"shown as a quotation, not code: {before!r}"
    tree = _TemporaryPaths(tmp_path).visit(ast.parse(block))
    code = compile(ast.fix_missing_locations(tree), "<example>", "exec")
    if not _imports_beyond_corvane(tree):
        exec(code, {"corvane": corvane})
