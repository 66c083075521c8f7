"""The error ``import corvane`` raises when its extension module cannot load.

An extension module is built for one CPython minor version, and its file
name says which (``_corvane.cpython-311-x86_64-linux-gnu.so``). Another
interpreter does not even try to load that file: Python's own message is
then "cannot import name '_corvane' (most likely due to a circular import)",
which names neither cause nor remedy. This module says both.

It must import on any Python 3: it uses nothing newer than 3.6.
"""

import importlib.machinery
import pathlib
import platform
import re
import sys
from typing import List


def _built_for(directory: pathlib.Path) -> List[str]:
    """The CPython versions ("3.11") of the extension files in `directory`."""
    versions = set()
    for path in directory.glob("_corvane.*"):
        match = re.match(r"_corvane\.cpython-3(\d+)", path.name)
        if match:
            versions.add("3." + match.group(1))
    return sorted(versions, key=lambda v: int(v.split(".")[1]))


def import_failure(error: ImportError) -> ImportError:
    """The ImportError to raise for `error`, raised by importing _corvane."""
    directory = pathlib.Path(__file__).parent
    running = "%d.%d" % sys.version_info[:2]
    loadable = any(
        (directory / ("_corvane" + suffix)).exists()
        for suffix in importlib.machinery.EXTENSION_SUFFIXES
    )
    if loadable:
        # The file for this interpreter is there and failed to load: its own
        # error says why.
        return error
    built = _built_for(directory)
    if not built:
        return ImportError(
            "corvane's extension module (_corvane) is not in %s: the package "
            "was imported from its source tree or installed without it; "
            "install it with pip for this interpreter (pip install .)" % directory
        )
    return ImportError(
        "Python version mismatch: corvane was built for Python %s, but this "
        "interpreter is %s %s (%s): install corvane for this interpreter "
        "(%s -m pip install .), or run it with python%s"
        % (
            " and ".join(built),
            platform.python_implementation(),
            platform.python_version(),
            sys.executable,
            sys.executable or "python3",
            built[-1],
        )
    )
