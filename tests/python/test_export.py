"""`corvane export` writes only regular files it creates itself under the
target directory: links planted there are never followed, and every skip
ends in exit status 1 with a summary."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Callable

import pytest

from conftest import CliRun

# Each case plants something under the export directory `out` before the
# keys a/file and b/c/file are exported; `outside` holds files that must
# keep their content.
Plant = Callable[[pathlib.Path, pathlib.Path], None]


def _link_to_outside_file(out: pathlib.Path, outside: pathlib.Path) -> None:
    (out / "a").mkdir(parents=True)
    (out / "a" / "file").symlink_to(outside / "victim")


def _dangling_link(out: pathlib.Path, outside: pathlib.Path) -> None:
    (out / "a").mkdir(parents=True)
    (out / "a" / "file").symlink_to(outside / "created-through-link")


def _link_to_outside_directory(out: pathlib.Path, outside: pathlib.Path) -> None:
    out.mkdir()
    (out / "a").symlink_to(outside, target_is_directory=True)


def _deeper_link_to_outside_directory(out: pathlib.Path, outside: pathlib.Path) -> None:
    (out / "b").mkdir(parents=True)
    (out / "b" / "c").symlink_to(outside, target_is_directory=True)


def _directory_where_the_file_goes(out: pathlib.Path, outside: pathlib.Path) -> None:
    (out / "a" / "file").mkdir(parents=True)


def _file_where_a_directory_goes(out: pathlib.Path, outside: pathlib.Path) -> None:
    (out / "b").mkdir(parents=True)
    (out / "b" / "c").write_bytes(b"a file, not a directory")


@pytest.mark.parametrize("plant, skipped_key", [
    (_link_to_outside_file, "a/file"),
    (_dangling_link, "a/file"),
    (_link_to_outside_directory, "a/file"),
    (_deeper_link_to_outside_directory, "b/c/file"),
    (_directory_where_the_file_goes, "a/file"),
    (_file_where_a_directory_goes, "b/c/file"),
])
def test_planted_names_are_skipped_not_followed(cli: CliRun, tmp_path: pathlib.Path,
                                                plant: Plant, skipped_key: str) -> None:
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_bytes(b"precious")
    (outside / "file").write_bytes(b"also precious")
    out = tmp_path / "out"
    plant(out, outside)
    assert cli("put", "a/file", "new content a").returncode == 0
    assert cli("put", "b/c/file", "new content b").returncode == 0

    result = cli("export", "", str(out))

    assert result.returncode == 1
    err = result.stderr.decode()
    assert "Traceback" not in err
    assert f"warning: skipped '{skipped_key}'" in err
    assert err.endswith("corvane: skipped 1 of 2 keys (see warnings)\n")
    assert b"exported 1 files" in result.stdout
    assert sorted(p.name for p in outside.iterdir()) == ["file", "victim"]
    assert (outside / "victim").read_bytes() == b"precious"
    assert (outside / "file").read_bytes() == b"also precious"
    written = "b/c/file" if skipped_key == "a/file" else "a/file"
    assert (out / written).read_bytes() == b"new content " + written[0].encode()
    assert not [p for p in out.rglob("*.corvane-export")]  # no temporary left behind


def test_existing_files_are_replaced_not_written_through(cli: CliRun,
                                                          tmp_path: pathlib.Path) -> None:
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_bytes(b"precious")
    out = tmp_path / "out"
    out.mkdir()
    os.link(outside / "victim", out / "hard")  # same inode as the file outside
    (out / "plain").write_bytes(b"an older export")
    os.chmod(out / "plain", 0o600)
    assert cli("put", "hard", "new hard").returncode == 0
    assert cli("put", "plain", "new plain").returncode == 0

    result = cli("export", "", str(out))

    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    assert (outside / "victim").read_bytes() == b"precious"
    assert (out / "hard").read_bytes() == b"new hard"
    assert (out / "plain").read_bytes() == b"new plain"
    assert sorted(p.name for p in out.iterdir()) == ["hard", "plain"]


def test_export_directory_that_cannot_be_made(cli: CliRun, tmp_path: pathlib.Path) -> None:
    (tmp_path / "a-file").write_bytes(b"")
    assert cli("put", "k", "v").returncode == 0
    result = cli("export", "", str(tmp_path / "a-file" / "out"))
    assert result.returncode == 1
    assert result.stderr.decode().startswith("corvane: cannot export to ")
    assert len(result.stderr.splitlines()) == 1


def test_export_directory_named_in_bytes_that_are_not_utf8(cli: CliRun,
                                                          tmp_path: pathlib.Path) -> None:
    out = os.fsencode(tmp_path) + b"/out-\xff"
    assert cli("put", "k", "v").returncode == 0
    result = cli("export", "", out)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"exported 1 files to " + os.fsencode(tmp_path) + b"/out-\\xff\n"
    with open(out + b"/k", "rb") as f:
        assert f.read() == b"v"
