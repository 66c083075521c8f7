"""The store's one table of figures: each figure's name, where it is shown
and what it means, as the native store defines it (``StoreReport``).

``Store.get_health()``, ``Store.space_usage()``, ``Store.report()``, the
command line (text labels are the names with spaces, ``--json`` the names),
the server's INFO and CORVANE.* replies and the Prometheus collector all
print a figure under this name, with this meaning."""

from __future__ import annotations

from typing import NamedTuple

from ._corvane import Store


class Figure(NamedTuple):
    name: str
    # Where it is shown: "health" (get_health), "space" (space_usage),
    # "estimate" (cheap estimates), "gauge" (what an operator watches).
    groups: tuple[str, ...]
    is_ratio: bool
    meaning: str


FIGURES: tuple[Figure, ...] = tuple(Figure(*row) for row in Store._figure_table())


def in_group(group: str) -> list[Figure]:
    """The figures shown in ``group``, in the table's order."""
    return [figure for figure in FIGURES if group in figure.groups]
