"""Where a client connects: a server's URL taken apart, and the password
found for it (never kept in anything a repr or a log shows)."""

from __future__ import annotations

import os
import urllib.parse
from dataclasses import dataclass, field

# The variable corvane-server also reads its password from.
PASSWORD_VARIABLE = "CORVANE_PASSWORD"


@dataclass(frozen=True)
class Address:
    """A Unix socket path, or a TCP host and port."""

    unix_path: str | None
    host: str | None
    port: int | None
    # Compared and hashed never; shown never.
    password: str | None = field(default=None, repr=False, compare=False)

    def describe(self) -> str:
        """The address as a URL, without a password."""
        if self.unix_path is not None:
            return f"unix://{self.unix_path}"
        host = f"[{self.host}]" if self.host and ":" in self.host else self.host
        return f"redis://{host}:{self.port}"


def _read_password_file(path: str | os.PathLike[str]) -> str:
    with open(path, "rb") as f:
        text = f.read().decode("utf-8")
    # One trailing line end, as the server takes it.
    if text.endswith("\n"):
        text = text[:-1]
    if text.endswith("\r"):
        text = text[:-1]
    if not text:
        raise ValueError(f"password file {os.fspath(path)!r} is empty")
    return text


def parse_address(url: str, password_file: str | os.PathLike[str] | None) -> Address:
    """`url` (unix:///path, or redis://host[:port]) and the password: read
    from `password_file` when given, else from $CORVANE_PASSWORD, else
    none. ValueError for a URL of another form or one holding a password."""
    if not isinstance(url, str):
        raise TypeError(f"url must be str, not {type(url).__name__}")
    parts = urllib.parse.urlsplit(url)
    if parts.password is not None or parts.username is not None:
        raise ValueError(
            "the URL holds a password, which logs and process lists would show: "
            f"pass password_file= or set {PASSWORD_VARIABLE} instead")
    if parts.query or parts.fragment:
        raise ValueError(f"unexpected query or fragment in server URL {url!r}")
    password = (_read_password_file(password_file) if password_file is not None
                else os.environ.get(PASSWORD_VARIABLE) or None)
    if parts.scheme == "unix":
        path = urllib.parse.unquote(parts.netloc + parts.path)
        if not path:
            raise ValueError(f"no socket path in {url!r}: write unix:///path/to/socket")
        return Address(path, None, None, password)
    if parts.scheme == "redis":
        if not parts.hostname:
            raise ValueError(f"no host in {url!r}: write redis://host:port")
        return Address(None, parts.hostname, parts.port or 6380, password)
    if parts.scheme == "rediss":
        raise ValueError("corvane-server has no TLS: use redis:// on a trusted network, "
                         "or unix:// on this machine")
    raise ValueError(
        f"server URL must start with unix:// or redis://, not {url!r}")
