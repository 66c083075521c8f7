"""The client of corvane-server: ``corvane.connect`` and the shared mode of
``corvane.open``. RESP is spoken by the package itself (_resp)."""

from __future__ import annotations

import os

from ._address import parse_address
from ._remote_store import RemoteStore
from ._shared import open_shared

__all__ = ["RemoteStore", "connect", "open_shared"]


def connect(url: str, *, password_file: str | os.PathLike[str] | None = None,
            connect_timeout: float = 10.0) -> RemoteStore:
    """A handle on the store that corvane-server serves at `url`."""
    if isinstance(connect_timeout, bool) or not connect_timeout > 0:
        raise ValueError(f"connect_timeout must be a positive number of seconds, "
                         f"not {connect_timeout!r}")
    return RemoteStore(parse_address(url, password_file), connect_timeout=connect_timeout)
