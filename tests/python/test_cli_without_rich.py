"""rich is the optional `cli` extra: the package does not require it, and
the command line prints the same figures as plain text without it."""

from __future__ import annotations

import importlib.metadata
import json
import pathlib

import pytest

from conftest import CliRun

# Runs the command with every import of rich failing, as on an install
# without the extra.
WITHOUT_RICH = ("-c", "import sys; sys.modules['rich'] = None; "
                "sys.argv[0] = 'corvane'; from corvane.cli import main; sys.exit(main())")


def test_rich_is_only_an_extra() -> None:
    requirements = importlib.metadata.requires("corvane") or []
    rich = [r for r in requirements if r.startswith("rich")]
    assert rich and all('extra == "cli"' in r for r in rich), requirements


@pytest.mark.parametrize("args", [["count"], ["health"], ["check"], ["stats"]])
def test_tables_are_plain_and_aligned(cli: CliRun, args: list[str]) -> None:
    assert cli("put", "a", "same").returncode == 0
    assert cli("put", "b", "same").returncode == 0
    plain = cli(*args, python_args=WITHOUT_RICH)
    styled = cli(*args)
    assert plain.returncode == styled.returncode == 0, plain.stderr
    assert plain.stderr == b""
    lines = plain.stdout.decode().splitlines()
    assert len({len(line) for line in lines}) == 1  # values right-aligned
    # The same rows as rich prints (ages in seconds may differ by one).
    names = [line.rsplit(maxsplit=1)[0] for line in lines]
    assert names == [line.rsplit(maxsplit=1)[0] for line in styled.stdout.decode().splitlines()]


def test_ingest_and_export_without_rich(cli: CliRun, tmp_path: pathlib.Path) -> None:
    tree = tmp_path / "tree"
    (tree / "d").mkdir(parents=True)
    (tree / "d" / "one").write_bytes(b"same")
    (tree / "two").write_bytes(b"same")
    result = cli("ingest", "--json", str(tree), python_args=WITHOUT_RICH)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["files"] == 2
    text = cli("ingest", str(tree), python_args=WITHOUT_RICH)
    assert text.returncode == 0 and b"read to stored ratio" in text.stdout
    out = tmp_path / "out"
    assert cli("export", "", str(out), python_args=WITHOUT_RICH).returncode == 0
    assert (out / "d" / "one").read_bytes() == b"same"
