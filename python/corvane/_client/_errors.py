"""Error replies as the exceptions a Store raises for the same status."""

from __future__ import annotations

from .._corvane import (
    BusyError,
    CorruptionError,
    CorvaneError,
    InvalidArgumentError,
    IOError as StoreIOError,
    NotFoundError,
    TimedOutError,
)

# The status code names of corvane-server's "CORVANE.<code> <message>"
# replies, mapped as the extension module maps the codes.
_CLASS_OF_CODE: dict[str, type[CorvaneError]] = {
    "NotFound": NotFoundError,
    "Corruption": CorruptionError,
    "InvalidArgument": InvalidArgumentError,
    "IOError": StoreIOError,
    "TimedOut": TimedOutError,
    "Busy": BusyError,
    "TryAgain": BusyError,
}

_STATUS_PREFIX = "CORVANE."


def store_error(text: str) -> CorvaneError:
    """The exception for the error reply `text`: a store status carries
    its class and the store's own message; any other error (a refusal of
    the server's, "ERR ...") is a CorvaneError with the reply's text."""
    if text.startswith(_STATUS_PREFIX):
        code, _, message = text.partition(" ")
        return _CLASS_OF_CODE.get(code[len(_STATUS_PREFIX):], CorvaneError)(message)
    return CorvaneError(text)

